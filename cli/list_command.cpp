// cv5 list: every slot and token, and the objects of the chosen token by container.
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/token_access.h"
#include "cli/token_report.h"
#include "manager/token/object_catalogue.h"

namespace cv5::cli {

using namespace cv5::manager;

// With --login the user PIN is read before the module is bound, so a missing PIN ends with
// kExitUsage before any module call.
int runList(const Command& c) {
    std::optional<QString> pin;
    if (c.options.login && !(pin = requireSecret(c.secrets, Secret::UserPin, c.out)))
        return kExitUsage;
    ModuleScope module;
    if (int rc = module.bind(c.out); rc != kExitOk)
        return rc;

    CSlotManager& slotManager = CSlotManager::instance();
    QJsonArray all;
    // Every slot is reported, with or without a token, before a token slot is chosen, so the slots
    // array and text are in the output even when selectTokenSlot then fails.
    for (CK_SLOT_ID id : slotManager.slotIds()) {
        const QJsonObject slot = slotJson(*slotManager.find(id));
        all.append(slot);
        for (const QString& line : slotText(slot))
            c.out.line(line);
    }
    c.out.set("slots", all);

    CK_SLOT_ID slot = 0;
    if (int rc = selectTokenSlot(c.options, c.out, slot); rc != kExitOk)
        return rc;
    SessionGuard session;
    // With a PIN the session is logged in so private objects are enumerated too; without one a
    // public session is opened and the heading adds " (public only)".
    const int rc =
        pin ? openLoginSession(slot, *pin, c.out, session) : openPublicSession(slot, c.out, session);
    if (rc != kExitOk)
        return rc;
    CSlotRecord& record = *slotManager.find(slot);
    if (!EnumerateObjects(record)) {
        c.out.error(QStringLiteral("The objects of slot %1 cannot be listed.").arg(slot));
        return kExitFailed;
    }
    const QJsonArray containers = containersJson(record);
    c.out.set("objects_slot", static_cast<qint64>(slot));
    c.out.set("logged_in", pin.has_value());
    c.out.set("containers", containers);
    c.out.line(QStringLiteral("objects of slot %1%2:")
                   .arg(slot)
                   .arg(pin ? QString() : QStringLiteral(" (public only)")));
    for (const QString& line : containersText(containers))
        c.out.line(line);
    // Logout only follows the logged-in session opened above; a public session has nothing to log
    // out.
    if (pin)
        module.functions()->C_Logout(session.get());
    return kExitOk;
}

} // namespace cv5::cli
