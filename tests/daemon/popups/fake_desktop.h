// Fakes behind the platform's window and resource interfaces: a scripted window list that records what
// is posted to it, and a table of resource texts by library and id.
#pragma once

#include "platform/toplevel_windows.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cv5test {

using cv5::platform::WindowId;

// One message the code under test posted. controlId and control stay 0 for a Close, and the
// defaulted equality lets tests compare whole lists.
struct Posted {
    enum Kind { Close, Command } kind;
    WindowId window;
    int controlId = 0;
    WindowId control = 0;
    bool operator==(const Posted&) const = default;
};

// Every member takes mutex_, since a watcher thread enumerates and posts while the test reads
// posted(). Ids are handed out from 100 upward, so 0 never names a window, and child() returns 0
// for none.
class FakeWindows final : public cv5::platform::TopLevelWindows {
public:
    // A top-level window with its caption; children are added by control id.
    WindowId add(std::u16string caption) {
        std::lock_guard lock(mutex_);
        const WindowId id = next_++;
        // Only top-level windows enter order_, so enumerate() returns them in the order added and
        // never lists children.
        order_.push_back(id);
        texts_[id] = std::move(caption);
        return id;
    }
    WindowId addChild(WindowId parent, int controlId, std::u16string text) {
        std::lock_guard lock(mutex_);
        const WindowId id = next_++;
        // Children are found by parent and control id alone; adding a second child with the same
        // pair replaces the first in lookups.
        children_[{parent, controlId}] = id;
        texts_[id] = std::move(text);
        return id;
    }

    std::vector<WindowId> enumerate() override {
        std::lock_guard lock(mutex_);
        ++enumerations_;
        return order_;
    }
    std::u16string text(WindowId window) override {
        std::lock_guard lock(mutex_);
        const auto it = texts_.find(window);
        return it == texts_.end() ? std::u16string() : it->second;
    }
    WindowId child(WindowId window, int controlId) override {
        std::lock_guard lock(mutex_);
        const auto it = children_.find({window, controlId});
        return it == children_.end() ? 0 : it->second;
    }
    void postClose(WindowId window) override {
        std::lock_guard lock(mutex_);
        posted_.push_back({Posted::Close, window});
    }
    void postCommand(WindowId window, int controlId, WindowId control) override {
        std::lock_guard lock(mutex_);
        posted_.push_back({Posted::Command, window, controlId, control});
    }

    std::vector<Posted> posted() {
        std::lock_guard lock(mutex_);
        return posted_;
    }
    int enumerations() {
        std::lock_guard lock(mutex_);
        return enumerations_;
    }

private:
    std::mutex mutex_;
    WindowId next_ = 100;
    std::vector<WindowId> order_;
    std::map<WindowId, std::u16string> texts_;
    std::map<std::pair<WindowId, int>, WindowId> children_;
    std::vector<Posted> posted_;
    int enumerations_ = 0;
};

// A library counts as loadable as soon as any dialog or string has been registered for it.
class FakeResources final : public cv5::platform::SystemResources {
public:
    // A library that can be loaded, with its dialog captions and strings.
    void dialog(const std::string& library, int id, std::u16string caption) {
        libraries_.insert(library);
        dialogs_[{library, id}] = std::move(caption);
    }
    void string(const std::string& library, int id, std::u16string text) {
        libraries_.insert(library);
        strings_[{library, id}] = std::move(text);
    }
    void setLanguage(int id) { language_ = id; }
    void setSystemDirectory(std::string dir) { systemDir_ = std::move(dir); }

    std::optional<std::u16string> dialogCaption(std::string_view library, int id) override {
        return lookup(dialogs_, library, id);
    }
    std::optional<std::u16string> string(std::string_view library, int id) override {
        return lookup(strings_, library, id);
    }
    std::string systemDirectory() override { return systemDir_; }
    int systemDefaultLanguageId() override { return language_; }

    std::vector<std::string> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    using Table = std::map<std::pair<std::string, int>, std::u16string>;
    // Every request is logged in asked_ before any check. An unregistered library gives nullopt,
    // while a registered one without that id gives an empty text, so tests can tell a library that
    // does not load from a missing resource.
    std::optional<std::u16string> lookup(const Table& table, std::string_view library, int id) {
        std::lock_guard lock(mutex_);
        asked_.emplace_back(library);
        if (!libraries_.count(std::string(library)))
            return std::nullopt;
        const auto it = table.find({std::string(library), id});
        return it == table.end() ? std::u16string() : it->second;
    }

    std::mutex mutex_;
    std::set<std::string> libraries_;
    Table dialogs_;
    Table strings_;
    std::vector<std::string> asked_;
    // 0x0409 is the id the language table maps to en-US, the folder under which the tests register
    // shell32.dll.mui.
    int language_ = 0x0409;
    // The shell32.dll.mui path the tests register starts with this directory followed by the en-US
    // folder.
    std::string systemDir_ = "C:\\Windows\\system32";
};

} // namespace cv5test
