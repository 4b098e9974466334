# Writes OUTPUT, the documentation's table of the exports: HEAD, then the
# rows the preprocessor expanded from the export table (ROWS), ending in
# one newline whichever preprocessor wrote them (clang's adds a blank
# line), so that every build writes the same file as docs/exports.md.
file(READ ${HEAD} head)
file(READ ${ROWS} rows)
string(REGEX REPLACE "\n+$" "\n" rows "${rows}")
file(WRITE ${OUTPUT} "${head}${rows}")
