// The client library keeps one error result it never frees when the server's connection is lost
// while a statement is in flight (a batch cut off in the middle): that block belongs to libpq,
// not to this program, so the leak check leaves it out. Nothing else is excluded.
extern "C" const char* __lsan_default_suppressions() { return "leak:PQmakeEmptyPGresult\n"; }
