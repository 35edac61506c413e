// Writes the programs' own icons (drawn in code) as PNG files for the desktop's icon theme:
//   cv5_render_icons OUTDIR SIZE...   ->   OUTDIR/<SIZE>/corvalin-cv5-manager.png, corvalin-cv5-register.png

#include "daemon/res/daemon_icons.h"
#include "manager/res/icons.h"

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    // At least one size must follow the output directory.
    if (argc < 3) {
        std::fprintf(stderr, "usage: cv5_render_icons OUTDIR SIZE...\n");
        return 2;
    }
    // Drawing needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString outDir = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        // atoi gives 0 for text that is not a number, so "abc" fails the size <= 0 test; accepted
        // sizes are 1 to 512.
        const int size = std::atoi(argv[i]);
        if (size <= 0 || size > 512) {
            std::fprintf(stderr, "cv5_render_icons: bad size \"%s\"\n", argv[i]);
            return 2;
        }
        const QString dir = outDir + "/" + QString::number(size);
        const QPixmap manager = cv5::manager::managerIcon(128, size);
        const QPixmap daemon = cv5::daemon::daemonIconPixmap(cv5::daemon::kIconNormal, size);
        // The directory is created first, and the checks stop at the first failure. Sizes already
        // written stay in place, and the program exits with 1.
        if (!QDir().mkpath(dir) || !manager.save(dir + "/corvalin-cv5-manager.png", "PNG") ||
            !daemon.save(dir + "/corvalin-cv5-register.png", "PNG")) {
            std::fprintf(stderr, "cv5_render_icons: cannot write the icons of size %d below %s\n", size,
                         argv[1]);
            return 1;
        }
    }
    return 0;
}
