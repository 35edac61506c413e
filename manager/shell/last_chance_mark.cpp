// The token layer defines the last-chance mark; this weak fallback lets the message library link on
// its own (tests, tools). A strong definition always wins.
#include <atomic>

__attribute__((weak)) std::atomic<int> g_lastChanceMark{0};
