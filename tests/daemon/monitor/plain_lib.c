/* A library that loads but has none of the module's exports. */
int cv5_plain_library_marker(void) {
    return 42;
}
