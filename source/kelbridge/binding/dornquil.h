// The runtime support library's one routine that the bridge uses.  It is a
// load-time import: the bridge cannot be loaded without dornquil.
#pragma once

#if defined(_WIN32)
#  define KELBRIDGE_DORNQUIL_API __declspec(dllimport)
#else
#  define KELBRIDGE_DORNQUIL_API
#endif

// Maps a decorated entry name ("_DDOT@20") to the name to look up in the
// target library.  The text stays dornquil's: used for one lookup, never
// kept or freed.
extern "C" KELBRIDGE_DORNQUIL_API const char* cf_DllFcn(const char* decorated_name);
