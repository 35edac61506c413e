/*
 * Builds the JSON reports that list and diag print, and turns that JSON into text lines. The text
 * functions read only the JSON, so text and JSON output show the same values. slotJson refreshes
 * the slot record from the token before reporting it, and containersJson groups the record's
 * object catalogue by CKA_ID.
 */
#include "cli/token_report.h"

#include <map>

#include "cli/token_access.h"
#include "manager/token/pin_decision.h"
#include "manager/token/pin_ops.h"
#include "manager/token/token_module.h"

namespace cv5::cli {

using namespace cv5::manager;

// Names come out in the table's order, and flag bits not in the table are left out.
QStringList tokenFlagNames(CK_FLAGS flags) {
    static constexpr struct {
        CK_FLAGS flag;
        const char* name;
    } kFlags[] = {
        {CKF_RNG, "rng"},
        {CKF_WRITE_PROTECTED, "write-protected"},
        {CKF_LOGIN_REQUIRED, "login-required"},
        {CKF_USER_PIN_INITIALIZED, "user-pin-initialized"},
        {CKF_TOKEN_INITIALIZED, "token-initialized"},
        {CKF_USER_PIN_COUNT_LOW, "user-pin-count-low"},
        {CKF_USER_PIN_FINAL_TRY, "user-pin-final-try"},
        {CKF_USER_PIN_LOCKED, "user-pin-locked"},
        {CKF_USER_PIN_TO_BE_CHANGED, "user-pin-to-be-changed"},
        {CKF_SO_PIN_COUNT_LOW, "so-pin-count-low"},
        {CKF_SO_PIN_FINAL_TRY, "so-pin-final-try"},
        {CKF_SO_PIN_LOCKED, "so-pin-locked"},
        {CKF_SO_PIN_TO_BE_CHANGED, "so-pin-to-be-changed"},
    };
    QStringList out;
    for (const auto& f : kFlags)
        if (flags & f.flag)
            out << QString::fromLatin1(f.name);
    return out;
}

namespace {
// For example, major 2 and minor 10 give "2.10".
QString version(const CK_VERSION& v) {
    return QStringLiteral("%1.%2").arg(v.major).arg(v.minor);
}
} // namespace

// token_present is filled from the cached flags, then overwritten after readSlotInfo refreshes
// them. The "token" object is added only when a token is present and readTokenInfo succeeds.
QJsonObject slotJson(CSlotRecord& record) {
    QJsonObject slot{
        {"slot", static_cast<qint64>(record.slotId)},
        {"description", AnsiToQString(record.slotDescription)},
        {"manufacturer", AnsiToQString(record.slotManufacturer)},
        {"token_present", (record.slotFlags & CKF_TOKEN_PRESENT) != 0},
    };
    record.readSlotInfo();
    slot["token_present"] = (record.slotFlags & CKF_TOKEN_PRESENT) != 0;
    if (!(record.slotFlags & CKF_TOKEN_PRESENT) || !record.readTokenInfo())
        return slot;
    QJsonObject token{
        {"label", AnsiToQString(record.label)},
        {"model", AnsiToQString(record.model)},
        {"serial", QString::fromLatin1(record.serialNumber.c_str()).trimmed()},
        {"flags", QJsonArray::fromStringList(tokenFlagNames(record.tokenFlags))},
        {"pin_length", QStringLiteral("%1-%2").arg(record.minPinLen).arg(record.maxPinLen)},
        {"hardware_version", version(record.hardwareVersion)},
        {"firmware_version", version(record.firmwareVersion)},
        {"free_public_memory", static_cast<qint64>(record.freePublicMemory)},
        {"free_private_memory", static_cast<qint64>(record.freePrivateMemory)},
    };
    // Both tries fields become null when readPinTries fails, so the text output shows "unknown"
    // rather than 0.
    uint8_t soTries = 0;
    uint8_t userTries = 0;
    if (readPinTries(record.slotId, soTries, userTries)) {
        token["so_pin_tries"] = soTries;
        token["user_pin_tries"] = userTries;
    } else {
        token["so_pin_tries"] = QJsonValue::Null;
        token["user_pin_tries"] = QJsonValue::Null;
    }
    slot["token"] = token;
    return slot;
}

// A slot without a "token" key gets the single line "no token" under its heading.
QStringList slotText(const QJsonObject& slot) {
    QStringList out;
    out << QStringLiteral("slot %1: %2").arg(slot["slot"].toInteger()).arg(slot["description"].toString());
    if (!slot.contains("token")) {
        out << QStringLiteral("  no token");
        return out;
    }
    const QJsonObject t = slot["token"].toObject();
    auto tries = [&](const char* name) {
        return t[name].isNull() ? QStringLiteral("unknown") : QString::number(t[name].toInt());
    };
    QStringList flags;
    for (const QJsonValue& f : t["flags"].toArray())
        flags << f.toString();
    out << QStringLiteral("  token \"%1\"  model %2  serial %3")
               .arg(t["label"].toString(), t["model"].toString(), t["serial"].toString());
    out << QStringLiteral("  flags: %1").arg(flags.join(u' '));
    out << QStringLiteral("  PIN tries left: user %1, SO %2")
               .arg(tries("user_pin_tries"), tries("so_pin_tries"));
    return out;
}

// A std::map iterates by key, so order keeps the first-seen order of the containers. Objects with
// an empty CKA_ID form one group whose id is shown as an empty string. A container takes its name
// from the first of its objects whose name is not empty, and data objects are put last with a null
// id.
QJsonArray containersJson(const CSlotRecord& record) {
    // Containers in the order their first object was found.
    std::vector<std::vector<uint8_t>> order;
    std::map<std::vector<uint8_t>, QJsonArray> members;
    std::map<std::vector<uint8_t>, QString> names;
    QJsonArray data;
    for (const CTokenObject& o : record.objects) {
        QJsonObject obj{{"handle", static_cast<qint64>(o.handle)},
                        {"class", className(o.objectClass)},
                        {"label", QString::fromUtf8(o.label.c_str())}};
        if (o.objectClass == CKO_DATA) {
            data.append(obj);
            continue;
        }
        if (!members.count(o.id))
            order.push_back(o.id);
        members[o.id].append(obj);
        if (names[o.id].isEmpty())
            names[o.id] = containerText(o.containerName);
    }
    QJsonArray out;
    for (const auto& id : order)
        out.append(QJsonObject{{"id", idText(id)}, {"container", names[id]}, {"objects", members[id]}});
    if (!data.isEmpty())
        out.append(QJsonObject{{"id", QJsonValue::Null}, {"container", QJsonValue::Null}, {"objects", data}});
    return out;
}

// The data group is recognised by its null id. Handles are right-aligned in 6 columns, and the
// negative width left-aligns the class in 12.
QStringList containersText(const QJsonArray& containers) {
    QStringList out;
    if (containers.isEmpty())
        out << QStringLiteral("  no objects");
    for (const QJsonValue& v : containers) {
        const QJsonObject c = v.toObject();
        if (c["id"].isNull())
            out << QStringLiteral("  data objects");
        else
            out << QStringLiteral("  container %1  id %2").arg(c["container"].toString(), c["id"].toString());
        for (const QJsonValue& m : c["objects"].toArray()) {
            const QJsonObject o = m.toObject();
            out << QStringLiteral("    %1  %2  \"%3\"")
                       .arg(o["handle"].toInteger(), 6)
                       .arg(o["class"].toString(), -12)
                       .arg(o["label"].toString());
        }
    }
    return out;
}

} // namespace cv5::cli
