/* Stands in for dornquil at link time on Linux only, so that the bridge
 * records "dornquil.dll" among its needed libraries.  It is never loaded:
 * the bridge's run path does not lead here. */
const char* cf_DllFcn(const char* decorated_name);
const char* cf_DllFcn(const char* decorated_name) { return decorated_name; }
