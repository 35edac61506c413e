#pragma once
// The desktop's top-level windows and the system's own resource texts, as the daemon's window watcher
// needs them. On Linux there are no system pop-ups to find: the list is empty and no resource library
// exists, so every search text stays empty. Tests put fakes behind these interfaces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv5::platform {

// A window; 0 is no window.
using WindowId = std::uintptr_t;

// Calls may come from any thread.
class TopLevelWindows {
public:
    virtual ~TopLevelWindows() = default;
    virtual std::vector<WindowId> enumerate() = 0;
    // The caption of a top-level window, or the text of a child; empty when it has none.
    virtual std::u16string text(WindowId window) = 0;
    // The child of window with that control id; 0 when there is none.
    virtual WindowId child(WindowId window, int controlId) = 0;
    virtual void postClose(WindowId window) = 0;
    // A command message for controlId from control, posted to window.
    virtual void postCommand(WindowId window, int controlId, WindowId control) = 0;
};

class SystemResources {
public:
    virtual ~SystemResources() = default;
    // The caption of dialog resource id of library (a name on the search path or a full path):
    // nullopt when the library cannot be loaded, empty when it lacks the dialog.
    virtual std::optional<std::u16string> dialogCaption(std::string_view library, int id) = 0;
    // String resource id of library, with the same results.
    virtual std::optional<std::u16string> string(std::string_view library, int id) = 0;
    // The system directory, without a trailing separator; empty when there is none.
    virtual std::string systemDirectory() = 0;
    // The system default language id (0x0409 ...); 0 when unknown.
    virtual int systemDefaultLanguageId() = 0;
};

// This platform's implementations (process-wide, stateless).
TopLevelWindows& topLevelWindows();
SystemResources& systemResources();

} // namespace cv5::platform
