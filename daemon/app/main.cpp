// For now the daemon only reads its configuration the way its main window will (registry, language
// pack, settings file or fallback), reports what it found and ends. The tray daemon builds on this.

#include "daemon/app/program_edition.h"
#include "daemon/config/lang_pack.h"
#include "daemon/config/settings.h"
#include "daemon/config/texts.h"

#include <iostream>

using namespace cv5::daemon;

int main() {
    const Edition& edition = programEdition();
    CLangPack& pack = CLangPack::instance();
    configureLangPack(pack, edition, readProductValues(edition));

    CSettingsReader reader(edition);
    const bool read = reader.read(&pack);
    if (!read)
        reader.applyFallback();
    const DaemonSettings& s = reader.settings();

    const QString caption =
        formatText(pack.text(11003, builtinText(edition, 11003)), {toQString(kProductName)});
    std::cout << caption.toStdString() << "\n"
              << "edition: " << edition.programName << "\n"
              << "settings: "
              << (read ? std::string("read") : "fallback (" + reader.errorText().toStdString() + ")") << "\n"
              << "language file: " << pack.fileName().toStdString()
              << (pack.isLoaded() ? "" : " (not loaded)") << "\n"
              << "language id: " << pack.currentId() << "\n"
              << "tray icon: " << (s.silentStart() ? "hidden (silent start)" : "shown") << "\n";
    return 0;
}
