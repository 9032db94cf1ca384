/* A library that needs another one the loader cannot find: needs_gone_stub links gone_stub,
   which lies in a folder that no search path and no run path names. */
#ifdef GONE_STUB_DEPENDENCY
int orvik_gone_stub_value(void) { return 1; }
#else
int orvik_gone_stub_value(void);
int orvik_needs_gone_stub_value(void) { return orvik_gone_stub_value() + 1; }
#endif
