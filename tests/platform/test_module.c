/* A module for the loader tests: one function and one counter that shows whether it was reloaded. */
static int counter;

int cv5_test_increment(void) {
    return ++counter;
}
