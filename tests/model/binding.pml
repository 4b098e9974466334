/* Racing first calls through the binding core, step by step as the code
 * takes them: threads make the first calls of two rows A and B of one
 * library, with the library present, absent, or found only after the
 * search-path repair; the library's start-up code makes a nested call of
 * row B on the thread that loads it; cf_DllFcn returns its text in one
 * buffer per thread, which the nested call reuses.
 *
 * An entry slot is never empty: it starts out holding its row's stub, and
 * a call through a slot that holds the stub resolves the row there.
 *
 * Checked in every interleaving:
 *   - an entry slot holds its own stub or its own row's routine, never
 *     another row's routine, and once bound it is never changed;
 *   - the library slot, once filled, is never emptied;
 *   - a call reaches its own row's routine or none;
 *   - the search path only ever gains whole prefixes, up to its limit;
 *   - every thread ends.
 * Build with -DMAP_BEFORE_LOAD for the order that mapped the name before
 * loading the library: the checker then finds row A bound to B's routine;
 * with -DSTORE_EVERY_RESULT, for a store of every result, empty or not: a
 * thread whose load failed before the repair empties the library slot that
 * another thread has just filled (and a failed resolution would put an
 * entry's stub back over its routine). */

#define THREADS 3
#define ROW_A 1
#define ROW_B 2
#define HANDLE 7
#define MAX_PREFIXES 2     /* the variable limit, in prefixes */

byte library_handle;       /* the library slot: 0 or HANDLE */
byte slot[3];              /* entry slots of rows A and B: the row's stub or its routine */
bool mapped_in;            /* the platform has loaded the library */
byte prefixes;             /* whole prefixes in front of the old search path */
bool present;              /* found without the repair */
bool after_repair;         /* found once a prefix stands in the search path */
byte buffer[THREADS];      /* cf_DllFcn's text, per thread: the row it names */
bool bound_before;         /* scratch of store_entry, inside its atomic step */

/* The routine a lookup finds for the name in `name`, and a row's stub. */
#define ROUTINE(name) (10 + (name))
#define STUB(row) (20 + (row))

inline store_if_found(word, value) {
  atomic {
#ifdef STORE_EVERY_RESULT
    assert(word == 0 || word == value);
    word = value
#else
    assert(word == 0 || value == 0 || word == value);
    if
    :: value != 0 -> word = value
    :: else -> skip
    fi
#endif
  }
}

/* An entry's store after a resolution: the routine found, or nothing (the
 * stub stays for the next call). */
inline store_entry(row, value) {
  atomic {
    assert(value == 0 || value == ROUTINE(row));
    assert(slot[row] == STUB(row) || slot[row] == ROUTINE(row));
    bound_before = slot[row] == ROUTINE(row);
#ifdef STORE_EVERY_RESULT
    if
    :: value != 0 -> slot[row] = value
    :: else -> slot[row] = STUB(row)
    fi
#else
    if
    :: value != 0 -> slot[row] = value
    :: else -> skip
    fi
#endif
    assert(!bound_before || slot[row] == ROUTINE(row))
  }
}

/* The repair: size query, copy, write, with up to four tries when the
 * copy saw more than the size query measured. */
inline fix_search_path(size, copied, tries) {
  tries = 0;
  do
  :: tries < 4 ->
     size = prefixes;
     copied = prefixes;
     if
     :: copied <= size ->
        if
        :: copied + 1 <= MAX_PREFIXES -> prefixes = copied + 1
        :: else -> skip
        fi;
        break
     :: else -> tries++
     fi
  :: else -> break
  od
}

/* LoadLibrary: the library is found when present, or when a prefix
 * stands in the search path; the first load runs its start-up code. */
inline platform_load(result, first) {
  atomic {
    first = false;
    if
    :: present || (after_repair && prefixes > 0) ->
       result = HANDLE;
       if
       :: !mapped_in -> mapped_in = true; first = true
       :: else -> skip
       fi
    :: else -> result = 0
    fi
  }
}

/* LoadTargetLibrary without the start-up call (the nested one). */
inline load_nested(handle, first, size, copied, tries) {
  handle = library_handle;
  if
  :: handle == 0 ->
     platform_load(handle, first);
     store_if_found(library_handle, handle);
     if
     :: handle == 0 ->
        fix_search_path(size, copied, tries);
        platform_load(handle, first);
        store_if_found(library_handle, handle)
     :: else -> skip
     fi
  :: else -> skip
  fi
}

/* ResolveEntry of row B inside the library's start-up code. */
inline resolve_nested(me) {
  byte n_handle, n_address, n_size, n_copied, n_tries;
  bool n_first;
  n_address = slot[ROW_B];
  if
  :: n_address == STUB(ROW_B) ->
     load_nested(n_handle, n_first, n_size, n_copied, n_tries);
     buffer[me] = ROW_B;
     if
     :: n_handle != 0 -> n_address = ROUTINE(buffer[me])
     :: else -> n_address = 0
     fi;
     store_entry(ROW_B, n_address);
     assert(n_address == 0 || n_address == ROUTINE(ROW_B))
  :: else -> skip
  fi
}

/* LoadTargetLibrary, whose first successful load runs the start-up code. */
inline load(me, handle, first, size, copied, tries) {
  handle = library_handle;
  if
  :: handle == 0 ->
     platform_load(handle, first);
     if :: first -> resolve_nested(me) :: else -> skip fi;
     store_if_found(library_handle, handle);
     if
     :: handle == 0 ->
        fix_search_path(size, copied, tries);
        platform_load(handle, first);
        if :: first -> resolve_nested(me) :: else -> skip fi;
        store_if_found(library_handle, handle)
     :: else -> skip
     fi
  :: else -> skip
  fi
}

proctype caller(byte me; byte row) {
  byte handle, address, size, copied, tries;
  bool first;
  address = slot[row];
  assert(address == STUB(row) || address == ROUTINE(row));
  if
  :: address == STUB(row) ->
     /* the call reaches the row's stub, which resolves the row */
#ifdef MAP_BEFORE_LOAD
     buffer[me] = row;
     load(me, handle, first, size, copied, tries);
#else
     load(me, handle, first, size, copied, tries);
     buffer[me] = row;
#endif
     if
     :: handle != 0 -> address = ROUTINE(buffer[me])
     :: else -> address = 0
     fi;
     store_entry(row, address)
  :: else -> skip
  fi;
  /* the call: its own row's routine, or none */
  assert(address == 0 || address == ROUTINE(row));
  assert(prefixes <= MAX_PREFIXES)
}

init {
  if
  :: present = true
  :: after_repair = true
  :: skip            /* absent */
  fi;
  slot[ROW_A] = STUB(ROW_A);
  slot[ROW_B] = STUB(ROW_B);
  atomic {
    run caller(0, ROW_A);
    run caller(1, ROW_A);
    run caller(2, ROW_B)
  }
}
