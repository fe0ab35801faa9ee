// Linked into a test program, this makes the process look privileged to our libraries:
// secure_getenv answers nothing, as the C library's does in a set-user-id or set-group-id
// program. The program's own definition takes the place of the C library's.
extern "C" char* secure_getenv(const char*) noexcept { return nullptr; }
