// The manager's language file: any bytes give a table (or none), never a crash or a runaway.
#include "manager/shell/language.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cv5::manager::CLanguageTable table;
    table.loadBytes(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    (void)table.lookup(1, QStringLiteral("x"));
    return 0;
}
