// cv5 diag: one report an administrator can send. It names versions, the module and each step of
// binding it, slots, tokens and object counts, the certificate stores, the registry values, the settings
// and language files and the running programs. It never holds a PIN, a password or a key: the PIN it may
// use to count private objects stays in the environment, registry values other than the known plain ones
// are shown by name and size only, and the settings file is not opened beyond a readability check.
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QtGlobal>

#include <openssl/crypto.h>

#include <dlfcn.h>
#include <fstream>
#include <sstream>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/token_access.h"
#include "cli/token_report.h"
#include "manager/shell/language.h"
#include "manager/token/pin_ops.h"
#include "manager/token/token_module.h"
#include "pkcs11/module_loader.h"
#include "pkcs11/objects.h"
#include "pkcs11/rv_text.h"
#include "platform/cert/certcontext.h"
#include "platform/certstore.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/registry_file.h"

#ifndef CV5_VERSION
// Used when the build defines no version, so the versions section always has a cv5 entry.
#define CV5_VERSION "0"
#endif

namespace cv5::cli {

using namespace cv5::manager;
namespace fs = std::filesystem;

namespace {

QString path(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// PKCS#11 info fields are fixed-length and padded with spaces, with no terminator. Reading exactly
// n bytes and trimming gives the text, so "ABC" followed by 29 spaces becomes "ABC".
QString padded(const CK_UTF8CHAR* field, std::size_t n) {
    return QString::fromUtf8(reinterpret_cast<const char*>(field), static_cast<qsizetype>(n)).trimmed();
}

// A file as the report names it: where, whether it is there, its size and whether this user can read it.
QJsonObject fileState(const fs::path& p) {
    QJsonObject f{{"path", path(p)}};
    std::error_code ec;
    // The error_code overloads never throw. A directory or a missing path counts as absent, and
    // such a path gets no size or readable field.
    const bool exists = fs::is_regular_file(p, ec);
    f["present"] = exists;
    if (!exists)
        return f;
    // If the size cannot be read, the error_code overload returns the all-ones value, which shows
    // here as -1.
    f["size"] = static_cast<qint64>(fs::file_size(p, ec));
    // Readability is tested by actually opening the file, which answers for this user's own
    // rights.
    std::ifstream in(p, std::ios::binary);
    f["readable"] = in.good();
    return f;
}

QJsonObject versions() {
    return {{"cv5", CV5_VERSION}, {"qt", qVersion()}, {"openssl", OpenSSL_version(OPENSSL_VERSION)}};
}

QJsonObject locations() {
    auto env = [](const char* name) -> QJsonValue {
        // qgetenv gives a null array for an unset variable, which becomes JSON null and prints as
        // "(unset)"; a variable set but empty stays an empty string.
        const QByteArray v = qgetenv(name);
        return v.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromLocal8Bit(v));
    };
    return {
        {"registry_file", path(platform::registryFile())},
        {"program_files", path(platform::programFilesDir())},
        {"user_data", path(platform::userDataDir())},
        {"runtime", path(platform::runtimeDir())},
        {"vtoken_state", path(platform::vtokenDir())},
        {"CV5_ROOT", env("CV5_ROOT")},
        {"XDG_DATA_HOME", env("XDG_DATA_HOME")},
        {"XDG_RUNTIME_DIR", env("XDG_RUNTIME_DIR")},
        {"CV5_VTOKEN_DIR", env("CV5_VTOKEN_DIR")},
    };
}

// Each step of binding, taken one by one with a loader of the report's own, then given back, so the
// report says how far binding gets even where the programs would stop.
QJsonObject moduleSteps() {
    const std::string name = CTokenModule::moduleName();
    QJsonObject m{{"name", QString::fromStdString(name)}};
    pkcs11::ModuleLoader loader;
    QJsonArray steps;
    // Records each step's outcome, and adds the loader's error text only when the step failed.
    auto step = [&](const char* what, bool ok) {
        QJsonObject s{{"step", what}, {"ok", ok}};
        if (!ok)
            s["error"] = QString::fromStdString(loader.error().text());
        steps.append(s);
        return ok;
    };
    // The && chain stops at the first failure, so later steps are neither tried nor listed. If
    // C_Initialize fails, for example, steps holds three entries with the last marked false, and
    // bound is false.
    const bool ok = step("load library", loader.openLibrary(name)) &&
                    step("C_GetFunctionList", loader.takeFunctionList()) &&
                    step("C_Initialize", loader.initialize()) &&
                    step("E_GetAuxFunctionList", loader.takeAuxTable());
    m["steps"] = steps;
    m["bound"] = ok;
    // A function list exists once C_GetFunctionList succeeded, even if initialising failed. Asking
    // dladdr about one of its functions names the shared object actually loaded, wherever the
    // search found it.
    if (CK_FUNCTION_LIST* f = loader.functions()) {
        Dl_info where{};
        if (dladdr(reinterpret_cast<void*>(f->C_GetInfo), &where) && where.dli_fname)
            m["file"] = QString::fromLocal8Bit(where.dli_fname);
        CK_INFO info{};
        // C_GetInfo is only called on an initialised module.
        if (loader.isInitialised() && f->C_GetInfo(&info) == CKR_OK) {
            // Major and minor are printed as plain numbers, so version 2 and 40 shows as "2.40".
            m["cryptoki_version"] =
                QStringLiteral("%1.%2").arg(info.cryptokiVersion.major).arg(info.cryptokiVersion.minor);
            m["manufacturer"] = padded(info.manufacturerID, sizeof(info.manufacturerID));
            m["description"] = padded(info.libraryDescription, sizeof(info.libraryDescription));
            m["library_version"] =
                QStringLiteral("%1.%2").arg(info.libraryVersion.major).arg(info.libraryVersion.minor);
        }
    }
    // Hands the module back before the token part binds it through the manager.
    loader.unload();
    return m;
}

QJsonObject objectCounts(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, const char* userPin) {
    QJsonObject counts;
    // A session that cannot be opened leaves only the error text, with no counts.
    auto [rv, session] = SessionGuard::open(f, slot);
    if (rv != CKR_OK) {
        counts["error"] = QString::fromStdString(pkcs11::rvText(rv));
        return counts;
    }
    bool loggedIn = false;
    // Login is tried only when CV5_USER_PIN is set.
    if (userPin) {
        // The PIN is passed on as the pages pass it and forgotten; the report says only whether it worked.
        PinBuffer bytes = NarrowPin(QString::fromUtf8(userPin));
        rv = P11Login(f, session.get(), CKU_USER, bytes.data(), bytes.length());
        // A user who was already logged in counts as logged in, and is reported as "CKR_OK" as
        // well.
        loggedIn = rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN;
        counts["login"] = loggedIn ? QStringLiteral("CKR_OK") : QString::fromStdString(pkcs11::rvText(rv));
    }
    // Without a login, private objects stay hidden from the search. This flag lets the text form
    // say the counts are "(public only)".
    counts["private_objects_counted"] = loggedIn;
    static constexpr struct {
        CK_OBJECT_CLASS cls;
        const char* name;
    } kClasses[] = {{CKO_DATA, "data"},
                    {CKO_CERTIFICATE, "certificate"},
                    {CKO_PUBLIC_KEY, "public-key"},
                    {CKO_PRIVATE_KEY, "private-key"},
                    {CKO_SECRET_KEY, "secret-key"}};
    for (const auto& k : kClasses) {
        CK_OBJECT_CLASS cls = k.cls;
        CK_BBOOL onToken = CK_TRUE;
        // Matching both class and CKA_TOKEN true counts objects kept on the token and leaves out
        // session objects. cls and onToken live through the search that reads their addresses.
        std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &cls, sizeof(cls)},
                                       {CKA_TOKEN, &onToken, sizeof(onToken)}};
        counts[k.name] = static_cast<qint64>(pkcs11::findObjects(f, session.get(), tmpl).size());
    }
    // Logs out whenever the login counted as working, including the already logged in case.
    if (loggedIn)
        f->C_Logout(session.get());
    return counts;
}

QJsonArray tokens(ModuleScope& module) {
    QJsonArray out;
    CSlotManager& slotManager = CSlotManager::instance();
    // Read once for all slots. It is null when unset, so no slot tries a login.
    const char* userPin = std::getenv("CV5_USER_PIN");
    for (CK_SLOT_ID id : slotManager.slotIds()) {
        QJsonObject slot = slotJson(*slotManager.find(id));
        // Only slots whose report shows a token get an object count.
        if (slot.contains("token"))
            slot["objects"] = objectCounts(module.functions(), id, userPin);
        out.append(slot);
    }
    return out;
}

QJsonArray stores() {
    QJsonArray out;
    for (std::string_view name :
         {platform::kStoreMy, platform::kStoreRoot, platform::kStoreCa, platform::kStoreAddressBook}) {
        const fs::path folder = platform::certStoreDir(name);
        QJsonObject s{{"store", QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()))},
                      {"folder", path(folder)}};
        std::error_code ec;
        // Looking must not create the store.
        if (!fs::is_directory(folder, ec)) {
            s["present"] = false;
            s["entries"] = QJsonArray();
            out.append(s);
            continue;
        }
        s["present"] = true;
        platform::CertStore store;
        QJsonArray entries;
        // A store whose folder exists but cannot be opened is marked with an error and lists no
        // entries.
        if (store.open(name)) {
            for (const platform::StoredCert& c : store.enumerate()) {
                QJsonObject e{{"thumbprint", QString::fromStdString(c.thumbprint)}};
                // The name is left out when the DER cannot be summarised. Container and provider
                // appear only for entries with key provider information.
                if (auto summary = platform::CertContext::summaryFromDer(c.der))
                    e["name"] = QString::fromStdString(summary->displayName);
                if (c.properties.keyProvInfo) {
                    e["container"] = QString::fromStdU16String(c.properties.keyProvInfo->containerName);
                    e["provider"] = QString::fromStdU16String(c.properties.keyProvInfo->providerName);
                }
                entries.append(e);
            }
        } else {
            s["error"] = QStringLiteral("the folder is not the user's own");
        }
        s["entries"] = entries;
        out.append(s);
    }
    return out;
}

// Values known to hold plain settings are shown; any other value only by name, type and size, so that
// a key or a secret someone stored there never reaches the report.
bool shownValue(const std::string& name) {
    for (const char* known : {"Path", "Version", "http", "PKCS11Module"})
        if (platform::regfile::namesEqual(name, known))
            return true;
    return false;
}

QJsonValue valueText(const platform::regfile::Value& v) {
    // String values are UTF-16 little-endian. Bytes are read in pairs up to the first NUL unit,
    // and an odd last byte is ignored. The bytes 41 00 42 00 00 00 give "AB".
    if (v.type == platform::kRegSz || v.type == platform::kRegExpandSz) {
        std::u16string text;
        for (std::size_t i = 0; i + 1 < v.data.size(); i += 2) {
            const char16_t unit = static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8));
            if (unit == 0)
                break;
            text.push_back(unit);
        }
        return QString::fromStdU16String(text);
    }
    // A DWORD is shown only when it has exactly 4 bytes, read little-endian. The top byte is
    // widened to uint32_t first, so 01 00 00 80 becomes 2147483649 rather than a negative int.
    // Every other type gives null.
    if (v.type == platform::kRegDword && v.data.size() == 4)
        return static_cast<qint64>(v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                                   (uint32_t(v.data[3]) << 24));
    return QJsonValue::Null;
}

QJsonObject registry(QString& installPath) {
    const fs::path file = platform::registryFile();
    // The file's state is always reported first, so a file that is missing or cannot be opened
    // still yields a path and presence.
    QJsonObject r = fileState(file);
    r["key"] = QString::fromLatin1(platform::kProductKey.data(),
                                   static_cast<qsizetype>(platform::kProductKey.size()));
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return r;
    std::stringstream text;
    text << in.rdbuf();
    platform::regfile::ParseError error;
    // A parse failure reports the line number and message, with no key or values.
    std::optional<platform::regfile::Document> doc = platform::regfile::parse(text.str(), error);
    if (!doc) {
        r["error"] = QStringLiteral("line %1: %2").arg(error.line).arg(QString::fromStdString(error.message));
        return r;
    }
    platform::regfile::Key* key = doc->findKey(platform::kProductKey);
    r["key_present"] = key != nullptr;
    if (!key)
        return r;
    QJsonArray values;
    // Every value is listed by name, type and size; only the known names carry their contents.
    for (const platform::regfile::Value& v : key->values) {
        QJsonObject o{{"name", QString::fromStdString(v.name)},
                      {"type", static_cast<qint64>(v.type)},
                      {"size", static_cast<qint64>(v.data.size())}};
        if (shownValue(v.name)) {
            o["value"] = valueText(v);
            if (platform::regfile::namesEqual(v.name, "Path"))
                installPath = o["value"].toString();
        } else {
            o["value"] = QJsonValue::Null;
            o["shown"] = false;
        }
        values.append(o);
    }
    r["values"] = values;
    return r;
}

QJsonObject settingsFile(const QString& installPath) {
    // Without an install folder the object has no "path". printText uses that to show the reason
    // instead of a file line.
    if (installPath.isEmpty())
        return {{"present", false}, {"why", "the registry names no install folder (value \"Path\")"}};
    QJsonObject s =
        fileState(fs::path(QDir(installPath).filePath(QStringLiteral("cv5cfg.ini")).toStdString()));
    s["values"] =
        QStringLiteral("not read: the file is enciphered and only the Certificate Register reads it");
    return s;
}

QJsonArray languageFiles(const QString& installPath) {
    QJsonArray out;
    // The folder of the manager's language file comes first, then the install folder's "lang" when
    // known.
    QStringList folders{path(CLanguageTable::managerFile().parent_path())};
    if (!installPath.isEmpty())
        folders << QDir(installPath).filePath(QStringLiteral("lang"));
    // Only identical strings are dropped, so one folder spelled two ways is listed twice.
    folders.removeDuplicates();
    for (const QString& folder : folders) {
        // Lists *.lng files by name order. A missing folder gives an empty list and present false.
        const QFileInfoList files =
            QDir(folder).entryInfoList({QStringLiteral("*.lng")}, QDir::Files, QDir::Name);
        QJsonArray names;
        for (const QFileInfo& f : files)
            names.append(
                QJsonObject{{"file", f.fileName()}, {"size", f.size()}, {"readable", f.isReadable()}});
        out.append(QJsonObject{{"folder", folder}, {"present", QFileInfo(folder).isDir()}, {"files", names}});
    }
    return out;
}

QJsonArray instances() {
    QJsonArray out;
    for (const platform::ProcessEntry& p : platform::listProcesses()) {
        for (const char* program : {"CV5_voruv", "certmoor", "CV5_Manager", "CV5_Manager_ADMIN"}) {
            if (platform::sameImageName(p.imageName, program)) {
                out.append(QJsonObject{{"program", QString::fromStdString(p.imageName)},
                                       {"pid", static_cast<qint64>(p.pid)},
                                       {"uid", static_cast<qint64>(p.uid)}});
                // Stops at the first matching name, so each process appears at most once.
                break;
            }
        }
    }
    return out;
}

// --- text form ---

QString yesNo(const QJsonValue& v) {
    // A missing or non-boolean value reads as "no".
    return v.toBool() ? QStringLiteral("yes") : QStringLiteral("no");
}

QString fileLine(const QJsonObject& f) {
    // An absent file shows only its path.
    if (!f["present"].toBool())
        return QStringLiteral("%1 (absent)").arg(f["path"].toString());
    return QStringLiteral("%1 (%2 bytes, readable: %3)")
        .arg(f["path"].toString())
        .arg(f["size"].toInteger())
        .arg(yesNo(f["readable"]));
}

// Reads the sections runDiag built, in a fixed order. A missing key reads as an empty object,
// array or string, so a missing section prints as empty.
void printText(Output& out, const QJsonObject& r) {
    const QJsonObject v = r["versions"].toObject();
    out.line(QStringLiteral("cv5 diagnostic report"));
    out.line(QStringLiteral("versions: cv5 %1, Qt %2, %3")
                 .arg(v["cv5"].toString(), v["qt"].toString(), v["openssl"].toString()));
    out.line(QStringLiteral("\nlocations:"));
    const QJsonObject loc = r["locations"].toObject();
    // QJsonObject keeps its keys sorted, so the locations print alphabetically rather than in the
    // order they were built.
    for (auto it = loc.begin(); it != loc.end(); ++it)
        out.line(QStringLiteral("  %1: %2")
                     .arg(it.key(), it.value().isNull() ? QStringLiteral("(unset)") : it.value().toString()));
    const QJsonObject m = r["module"].toObject();
    out.line(QStringLiteral("\nmodule: %1").arg(m["name"].toString()));
    if (m.contains("file"))
        out.line(QStringLiteral("  file: %1").arg(m["file"].toString()));
    for (const QJsonValue& s : m["steps"].toArray()) {
        const QJsonObject step = s.toObject();
        out.line(QStringLiteral("  %1: %2")
                     .arg(step["step"].toString(),
                          step["ok"].toBool() ? QStringLiteral("ok") : step["error"].toString()));
    }
    if (m.contains("description"))
        out.line(QStringLiteral("  %1, %2, library %3, PKCS#11 %4")
                     .arg(m["description"].toString(), m["manufacturer"].toString(),
                          m["library_version"].toString(), m["cryptoki_version"].toString()));
    out.line(QStringLiteral("\nslots:"));
    const QJsonArray slots_ = r["slots"].toArray();
    // A slot list that could not be read takes priority over "none".
    if (r.contains("slots_error"))
        out.line(QStringLiteral("  not read: %1").arg(r["slots_error"].toString()));
    else if (slots_.isEmpty())
        out.line(QStringLiteral("  none"));
    for (const QJsonValue& s : slots_) {
        for (const QString& l : slotText(s.toObject()))
            out.line(QStringLiteral("  ") + l);
        const QJsonObject counts = s.toObject()["objects"].toObject();
        // Slots without a token have no counts and get no objects line.
        if (counts.isEmpty())
            continue;
        if (counts.contains("error")) {
            out.line(QStringLiteral("    objects: %1").arg(counts["error"].toString()));
            continue;
        }
        // The suffix "(public only)" is added when no login took place.
        out.line(QStringLiteral(
                     "    objects%1: %2 certificate, %3 public-key, %4 private-key, %5 secret-key, %6 data")
                     .arg(counts["private_objects_counted"].toBool() ? QString()
                                                                     : QStringLiteral(" (public only)"))
                     .arg(counts["certificate"].toInteger())
                     .arg(counts["public-key"].toInteger())
                     .arg(counts["private-key"].toInteger())
                     .arg(counts["secret-key"].toInteger())
                     .arg(counts["data"].toInteger()));
        if (counts.contains("login"))
            out.line(QStringLiteral("    login with CV5_USER_PIN: %1").arg(counts["login"].toString()));
    }
    out.line(QStringLiteral("\ncertificate stores:"));
    for (const QJsonValue& s : r["stores"].toArray()) {
        const QJsonObject store = s.toObject();
        // An absent store folder is reported with zero entries and the note "(no folder)".
        out.line(QStringLiteral("  %1: %2 entries%3")
                     .arg(store["store"].toString())
                     .arg(store["entries"].toArray().size())
                     .arg(store["present"].toBool() ? QString() : QStringLiteral(" (no folder)")));
        for (const QJsonValue& e : store["entries"].toArray()) {
            const QJsonObject entry = e.toObject();
            // An entry with no readable name leaves that column empty; the key container, when
            // known, follows in brackets.
            out.line(QStringLiteral("    %1  %2%3")
                         .arg(entry["thumbprint"].toString(), entry["name"].toString(),
                              entry.contains("container")
                                  ? QStringLiteral("  [%1]").arg(entry["container"].toString())
                                  : QString()));
        }
    }
    const QJsonObject reg = r["registry"].toObject();
    out.line(QStringLiteral("\nregistry: %1").arg(fileLine(reg)));
    // A parse error replaces the key line; the key line appears only when the file is present.
    if (reg.contains("error"))
        out.line(QStringLiteral("  cannot be read: %1").arg(reg["error"].toString()));
    else if (reg["present"].toBool())
        out.line(QStringLiteral("  key %1: %2")
                     .arg(reg["key"].toString(), reg["key_present"].toBool() ? QStringLiteral("present")
                                                                             : QStringLiteral("absent")));
    for (const QJsonValue& val : reg["values"].toArray()) {
        const QJsonObject o = val.toObject();
        // Hidden values show their size, strings are quoted, and anything else is printed as an
        // integer.
        const QString shown = o.contains("shown")
                                  ? QStringLiteral("(%1 bytes, not shown)").arg(o["size"].toInteger())
                              : o["value"].isString() ? QStringLiteral("\"%1\"").arg(o["value"].toString())
                                                      : QString::number(o["value"].toInteger());
        out.line(QStringLiteral("  %1 = %2").arg(o["name"].toString(), shown));
    }
    const QJsonObject settings = r["settings_file"].toObject();
    // A "path" key means a file was checked; otherwise the reason from settingsFile is printed.
    out.line(QStringLiteral("\nsettings file: %1")
                 .arg(settings.contains("path") ? fileLine(settings) : settings["why"].toString()));
    if (settings.contains("values"))
        out.line(QStringLiteral("  values %1").arg(settings["values"].toString()));
    out.line(QStringLiteral("\nlanguage files:"));
    for (const QJsonValue& l : r["language_files"].toArray()) {
        const QJsonObject folder = l.toObject();
        QStringList names;
        for (const QJsonValue& f : folder["files"].toArray())
            names << f.toObject()["file"].toString();
        // An absent folder, a folder with no language files and a list of names are told apart.
        out.line(QStringLiteral("  %1: %2")
                     .arg(folder["folder"].toString(), !folder["present"].toBool()
                                                           ? QStringLiteral("(no folder)")
                                                       : names.isEmpty() ? QStringLiteral("none")
                                                                         : names.join(QStringLiteral(", "))));
    }
    out.line(QStringLiteral("\nrunning programs:"));
    const QJsonArray running = r["instances"].toArray();
    // An empty list prints "none" so the section is never blank.
    if (running.isEmpty())
        out.line(QStringLiteral("  none"));
    for (const QJsonValue& p : running) {
        const QJsonObject o = p.toObject();
        out.line(QStringLiteral("  %1  pid %2  uid %3")
                     .arg(o["program"].toString())
                     .arg(o["pid"].toInteger())
                     .arg(o["uid"].toInteger()));
    }
}

} // namespace

int runDiag(const Command& c) {
    // The sections are built in this order; the module steps finish and unload before the token
    // part below binds again.
    QJsonObject report{{"versions", versions()}, {"locations", locations()}, {"module", moduleSteps()}};
    {
        // The manager's own binding for the token part, so the report sees what the manager sees.
        Output quiet(true, nullptr, nullptr);
        ModuleScope module;
        if (module.bind(quiet) == kExitOk) {
            report["slots"] = tokens(module);
        } else {
            report["slots"] = QJsonArray();
            report["slots_error"] =
                quiet.root().value("module_error").toString(QStringLiteral("the slot list cannot be read"));
        }
    }
    report["stores"] = stores();
    QString installPath;
    report["registry"] = registry(installPath);
    report["settings_file"] = settingsFile(installPath);
    report["language_files"] = languageFiles(installPath);
    report["instances"] = instances();
    // In JSON mode each section becomes a key of the output; otherwise the report is printed as
    // text.
    if (c.out.json()) {
        for (auto it = report.begin(); it != report.end(); ++it)
            c.out.set(it.key(), it.value());
    } else {
        printText(c.out, report);
    }
    // The report itself carries every failure it met, so the command succeeds even when binding or
    // reading failed.
    return kExitOk;
}

} // namespace cv5::cli
