#include "platform/toplevel_windows.h"

namespace cv5::platform {

namespace {

// Linux has none of the Windows shell's pop-ups, so there is nothing to list or dismiss.
class NoTopLevelWindows final : public TopLevelWindows {
public:
    std::vector<WindowId> enumerate() override { return {}; }
    std::u16string text(WindowId) override { return {}; }
    WindowId child(WindowId, int) override { return 0; }
    void postClose(WindowId) override {}
    void postCommand(WindowId, int, WindowId) override {}
};

// "hotplug.dll", "newdev.dll" and "shell32.dll.mui" do not exist here.
class NoSystemResources final : public SystemResources {
public:
    std::optional<std::u16string> dialogCaption(std::string_view, int) override { return std::nullopt; }
    std::optional<std::u16string> string(std::string_view, int) override { return std::nullopt; }
    std::string systemDirectory() override { return {}; }
    int systemDefaultLanguageId() override { return 0; }
};

} // namespace

TopLevelWindows& topLevelWindows() {
    static NoTopLevelWindows windows;
    return windows;
}

SystemResources& systemResources() {
    static NoSystemResources resources;
    return resources;
}

} // namespace cv5::platform
