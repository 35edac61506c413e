// The manager's way to its certificate page as one program: it starts as CV5_Manager does (same
// application object, same pages), opens the certificate entry, logs in on the login page with the PIN of
// $CV5_BENCH_USER_PIN, shows the certificate page, paints the window once and closes it.
// Prints the number of containers the page lists, then the process's CPU time in milliseconds when each
// step was reached: "cpu main=.. window=.. shown=.. login=.. page=.. painted=.. closed=..".
// Exit code 0 only when the certificate page was shown, 3 when it was not. With $CV5_BENCH_SCREENSHOT set,
// the window as shown is also saved there as a PNG.
#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "manager/certs/cert_manager_page.h"
#include "manager/certs/register_cert_pages.h"
#include "manager/pages/config_page.h"
#include "manager/pages/register_pages.h"
#include "manager/shell/app.h"
#include "manager/shell/main_dlg.h"
#include "ui/control_id.h"

using namespace cv5::manager;

namespace {
constexpr int kLoginPinId = 1051;
constexpr int kLoginButtonId = 1065;
// Anything else that waits for an answer ends the run instead of hanging it.
constexpr int kGiveUpMs = 60000;

int g_containers = -1;
std::string g_steps;

void step(const char* name) {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    char text[64];
    std::snprintf(text, sizeof text, " %s=%.3f", name,
                  static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6);
    g_steps += text;
}

void finish(QPointer<CManagerMainDlg> main) {
    if (!main)
        return;
    // A message open now is the login's refusal: the run ends without the page.
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != main) {
        closeManagerInOrder(main);
        return;
    }
    step("page");
    if (auto* page = qobject_cast<CCertManagerPage*>(main->currentPageWidget()); page && page->isVisible()) {
        // What the user sees first: the window painted with the page on it.
        main->repaint();
        step("painted");
        g_containers = page->tree()->topLevelItemCount();
        if (const char* png = std::getenv("CV5_BENCH_SCREENSHOT"); png && *png)
            main->grab().save(QString::fromLocal8Bit(png));
    }
    closeManagerInOrder(main);
}

void logIn(CManagerMainDlg& main) {
    step("shown");
    QPointer<CManagerMainDlg> target = &main;
    QTimer::singleShot(kGiveUpMs, &main, [target] { closeManagerInOrder(target); });
    main.switchPage(CManagerMainDlg::kPageCertificates);
    auto* page = qobject_cast<CConfigPage*>(main.currentPageWidget());
    auto* pin = qobject_cast<QLineEdit*>(cv5::ui::findByControlId(page, kLoginPinId));
    auto* login = qobject_cast<QPushButton*>(cv5::ui::findByControlId(page, kLoginButtonId));
    const char* given = std::getenv("CV5_BENCH_USER_PIN");
    if (!page || !pin || !login || !given) {
        closeManagerInOrder(target);
        return;
    }
    pin->setText(QString::fromLatin1(given));
    // Logged in: the login page asks for the certificate page, which is built before the click returns.
    QObject::connect(page, &CConfigPage::pageRequested, [] { step("login"); });
    // Painted once the loop is back, as a page the user chose is; a refused PIN's message runs this sooner.
    QTimer::singleShot(0, &main, [target] { finish(target); });
    login->click();
}

} // namespace

int main(int argc, char** argv) {
    step("main");
    CCVManagerApp app([](CManagerMainDlg& main) {
        step("window");
        registerConfigurationPages(main);
        registerCertificatePages(main);
        QTimer::singleShot(0, &main, [&main] { logIn(main); });
    });
    const int rc = app.run(argc, argv);
    step("closed");
    std::printf("%d\ncpu%s\n", g_containers, g_steps.c_str());
    return rc != 0 ? rc : g_containers >= 0 ? 0 : 3;
}
