/*
 * Tests the dynamic loader against the small test module whose exported counter shows whether a
 * later load reused the mapping already in place. isMapped asks the operating system directly,
 * through the module handle lookup on Windows and the dl_iterate_phdr list elsewhere, so residency
 * is checked without going through the loader under test. The reference-count test expects the
 * module to be unmapped when it starts, so each test must free every reference it takes.
 */
#include "platform/library.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#endif

using namespace cv5::platform;

namespace {
// Platform file name built from the bare module name; it is loaded without a folder, so finding it
// depends on the program's own library search path.
const std::string kModule = moduleFileName("cv5platformtest");

// Whether the module is in the process's list of loaded objects.
bool isMapped(const std::string& name) {
#ifdef _WIN32
    return GetModuleHandleA(name.c_str()) != nullptr;
#else
    // Carries the suffix and the result through the callback's void pointer, because only a lambda
    // without captures converts to the C function pointer.
    struct Search {
        std::string suffix;
        bool found = false;
    } search{"/" + name};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            const std::string path = info->dlpi_name ? info->dlpi_name : "";
            // Matches "/name" as a path suffix, so a file whose name merely ends in the same
            // letters is not counted; the main program's empty name never matches.
            if (path.size() >= s->suffix.size() &&
                path.compare(path.size() - s->suffix.size(), s->suffix.size(), s->suffix) == 0)
                s->found = true;
            // Returning zero keeps the walk going over all loaded objects.
            return 0;
        },
        &search);
    return search.found;
#endif
}
} // namespace

TEST(Library, ModuleFileName) {
#ifdef _WIN32
    EXPECT_EQ(moduleFileName("cv5csp11"), "cv5csp11.dll");
#else
    EXPECT_EQ(moduleFileName("cv5csp11"), "libcv5csp11.so");
#endif
}

TEST(Library, BareNameIsFoundThroughTheProgramsRunpath) {
    ModuleHandle h = loadLibrary(kModule);
    ASSERT_NE(h, nullptr) << lastLibraryError();
    auto inc = reinterpret_cast<int (*)()>(findSymbol(h, "cv5_test_increment"));
    ASSERT_NE(inc, nullptr) << lastLibraryError();
    EXPECT_EQ(inc(), 1);
    // A failed lookup gives null and leaves an error text that names the missing symbol.
    EXPECT_EQ(findSymbol(h, "no_such_symbol"), nullptr);
    EXPECT_NE(lastLibraryError().find("no_such_symbol"), std::string::npos) << lastLibraryError();
    EXPECT_TRUE(freeLibrary(h));
}

TEST(Library, LoadsAreReferenceCounted) {
    ASSERT_FALSE(isMapped(kModule));
    ModuleHandle a = loadLibrary(kModule);
    ModuleHandle b = loadLibrary(kModule);
    ASSERT_NE(a, nullptr);
    // A second load of a loaded module returns the same handle, not a second mapping.
    ASSERT_EQ(a, b);
    auto inc = reinterpret_cast<int (*)()>(findSymbol(a, "cv5_test_increment"));
    EXPECT_EQ(inc(), 1);
    EXPECT_TRUE(freeLibrary(a));
    EXPECT_TRUE(isMapped(kModule)); // one reference left
    EXPECT_EQ(inc(), 2);            // same mapping, state kept
    EXPECT_TRUE(freeLibrary(b));
    EXPECT_FALSE(isMapped(kModule));
}

TEST(Library, HandleReleasesOnceAndCanGiveUpOwnership) {
    {
        LibraryHandle h = LibraryHandle::load(kModule);
        ASSERT_TRUE(h);
        LibraryHandle moved = std::move(h);
        // The moved-from handle tests false; the unmapped check after the block shows that the
        // moved-to handle freed the module when it was destroyed.
        EXPECT_FALSE(h);
        EXPECT_TRUE(moved.symbol("cv5_test_increment"));
    }
    EXPECT_FALSE(isMapped(kModule));
    LibraryHandle h = LibraryHandle::load(kModule);
    // release gives back the raw handle without freeing it, so the caller must free it with
    // freeLibrary.
    ModuleHandle raw = h.release();
    EXPECT_TRUE(isMapped(kModule));
    EXPECT_TRUE(freeLibrary(raw));
    EXPECT_FALSE(isMapped(kModule));
}

TEST(Library, MissingModuleNamesTheFile) {
    EXPECT_EQ(loadLibrary("libcv5-no-such-module.so"), nullptr);
    EXPECT_NE(lastLibraryError().find("libcv5-no-such-module.so"), std::string::npos) << lastLibraryError();
    // An empty name fails with a non-empty error, and freeing a null handle reports failure.
    EXPECT_EQ(loadLibrary(""), nullptr);
    EXPECT_FALSE(lastLibraryError().empty());
    EXPECT_FALSE(freeLibrary(nullptr));
}
