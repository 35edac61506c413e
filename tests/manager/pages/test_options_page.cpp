// Options page and the registry value "http".
#include "page_fixture.h"

#include <QCheckBox>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "manager/pages/options_page.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "qt_wait.h"
#include "ui/pin_edit.h"

using namespace cv5::manager;
using namespace cv5::ui;

using namespace pagetest;
using cv5::platform::RegistryKey;

namespace {

// Fixture that creates the product registry key before each test so the page and helpers can open
// it.
class OptionsPageTest : public PageFixture {
protected:
    void SetUp() override {
        PageFixture::SetUp();
        if (HasFatalFailure())
            return;
        RegistryKey key;
        ASSERT_EQ(key.create(cv5::platform::kProductKey), cv5::platform::kErrorSuccess)
            << key.lastErrorText();
    }
    // Writes data as the REG_SZ value "http"; an ASSERT failure ends only this helper, which is
    // why it returns void.
    static void store(const QByteArray& data) {
        RegistryKey key;
        ASSERT_EQ(key.open(cv5::platform::kProductKey, RegistryKey::Access::Write),
                  cv5::platform::kErrorSuccess);
        ASSERT_EQ(key.setValue("http", cv5::platform::kRegSz,
                               reinterpret_cast<const std::uint8_t*>(data.data()), std::size_t(data.size())),
                  cv5::platform::kErrorSuccess);
    }
    // Reads the "http" value, optionally with its type; nullopt if the key cannot be opened for
    // reading, otherwise whatever queryValue returns.
    static std::optional<std::vector<std::uint8_t>> stored(std::uint32_t* type = nullptr) {
        RegistryKey key;
        if (key.open(cv5::platform::kProductKey, RegistryKey::Access::Read) != cv5::platform::kErrorSuccess)
            return std::nullopt;
        return key.queryValue("http", type);
    }
    // Builds the 100 bytes the page must store: each of the first 50 characters in an even byte
    // with a zero after it, so "ab" gives 'a', 0, 'b', 0 and 96 zero bytes.
    static std::vector<std::uint8_t> expectedBytes(const std::string& ascii) {
        std::vector<std::uint8_t> out(100, 0);
        for (std::size_t i = 0; i < ascii.size() && i < 50; ++i)
            out[2 * i] = std::uint8_t(ascii[i]);
        return out;
    }
};

// With no stored address the box is unchecked and both the field and OK are disabled.
TEST_F(OptionsPageTest, WithoutAStoredAddressTheFieldIsOff) {
    auto* page = open<COptionsPage>();
    EXPECT_FALSE(page->visitBox()->isChecked());
    EXPECT_FALSE(page->addressField()->isEnabled());
    EXPECT_FALSE(page->okButton()->isEnabled());
}

TEST_F(OptionsPageTest, StoresTheAddressAsExactlyOneHundredBytes) {
    auto* page = open<COptionsPage>();
    // Checking the box enables the field and OK and colours the field as focused.
    QTest::mouseClick(page->visitBox(), Qt::LeftButton);
    EXPECT_TRUE(page->addressField()->isEnabled());
    EXPECT_TRUE(page->okButton()->isEnabled());
    EXPECT_EQ(page->addressField()->backgroundColour(), kFieldColourFocused);
    type(page->addressField(), "http://example.org/");
    QTest::mouseClick(page->okButton(), Qt::LeftButton);
    // Saving shows no message, asks for page 10 and writes a REG_SZ value of exactly 100 bytes.
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(requested(), std::vector<int>{10});
    std::uint32_t type = 0;
    auto data = stored(&type);
    ASSERT_TRUE(data);
    EXPECT_EQ(type, cv5::platform::kRegSz);
    EXPECT_EQ(*data, expectedBytes("http://example.org/"));
}

TEST_F(OptionsPageTest, FiftyCharactersFillTheValueAndLoadBackWhole) {
    // 7 + 43 = 50 characters, the most the field takes; two more are typed and dropped.
    const std::string address = "http://" + std::string(43, 'a');
    ASSERT_EQ(address.size(), 50u);
    {
        auto* page = open<COptionsPage>();
        QTest::mouseClick(page->visitBox(), Qt::LeftButton);
        type(page->addressField(), QString::fromStdString(address + "zz"));
        EXPECT_EQ(page->addressField()->text().size(), 50);
        QTest::mouseClick(page->okButton(), Qt::LeftButton);
        EXPECT_EQ(*stored(), expectedBytes(address)); // no room for a terminator
    }
    // A page opened afterwards loads all 50 characters, checks the box, enables field and OK and
    // gives the field the focus.
    auto* page = open<COptionsPage>();
    EXPECT_TRUE(page->visitBox()->isChecked());
    EXPECT_TRUE(page->addressField()->isEnabled());
    EXPECT_TRUE(page->okButton()->isEnabled());
    EXPECT_EQ(page->addressField()->text().toStdString(), address);
    ASSERT_TRUE(waitUntil([&] { return page->addressField()->hasFocus(); }, 10000));
}

TEST_F(OptionsPageTest, UncheckingStoresAnEmptyAddress) {
    // Stores an address first so the page opens with the box checked.
    store(QByteArray::fromStdString(
        std::string(reinterpret_cast<const char*>(expectedBytes("http://a.b/").data()), 100)));
    auto* page = open<COptionsPage>();
    ASSERT_TRUE(page->visitBox()->isChecked());
    // Unchecking disables the field and colours it as disabled; OK then stores 100 zero bytes.
    QTest::mouseClick(page->visitBox(), Qt::LeftButton);
    EXPECT_FALSE(page->addressField()->isEnabled());
    EXPECT_EQ(page->addressField()->backgroundColour(), kFieldColourDisabled);
    QTest::mouseClick(page->okButton(), Qt::LeftButton);
    EXPECT_EQ(*stored(), std::vector<std::uint8_t>(100, 0));
    EXPECT_EQ(requested(), std::vector<int>{10});
}

// A non-ASCII address is refused with 9106, no value is written and the page stays.
TEST_F(OptionsPageTest, NonAsciiAddressStoresNothing) {
    auto* page = open<COptionsPage>();
    QTest::mouseClick(page->visitBox(), Qt::LeftButton);
    type(page->addressField(), QString::fromUtf8("http://caf\xC3\xA9.example/"));
    QTest::mouseClick(page->okButton(), Qt::LeftButton);
    EXPECT_EQ(keys(), std::vector<int>{9106});
    EXPECT_FALSE(stored());
    EXPECT_TRUE(page->isVisible());
}

TEST_F(OptionsPageTest, WithoutWriteAccessThePageStaysAndSaysNothing) {
    auto* page = open<COptionsPage>();
    QTest::mouseClick(page->visitBox(), Qt::LeftButton);
    type(page->addressField(), "http://example.org/");
    // The registry folder becomes a file: nothing can be written there, even by root.
    const std::filesystem::path file = cv5::platform::registryFile();
    const std::filesystem::path dir = file.parent_path();
    // The folder is moved aside and a file put at its path; both are put back after the click.
    std::filesystem::rename(dir, dir.string() + ".moved");
    { std::ofstream(dir.string()) << "x"; }
    QTest::mouseClick(page->okButton(), Qt::LeftButton);
    // The failed write is silent: no message, no page change, and the page stays.
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(page->isVisible());
    EXPECT_TRUE(requested().empty());
    std::filesystem::remove(dir);
    std::filesystem::rename(dir.string() + ".moved", dir);
    EXPECT_FALSE(stored());
}

TEST_F(OptionsPageTest, ValueBytesRoundTrip) {
    // The encoded form is 100 bytes even for an empty address, and round trips keep up to 50
    // characters; decoding stops at the first zero character, so "h", "t" and then a zero pair
    // give "ht".
    EXPECT_EQ(websiteValueBytes("").size(), 100);
    EXPECT_EQ(websiteFromValueBytes(websiteValueBytes("http://x/")), "http://x/");
    EXPECT_EQ(websiteFromValueBytes(websiteValueBytes(QString(50, 'q'))), QString(50, 'q'));
    EXPECT_EQ(websiteFromValueBytes(QByteArray("h\0t\0\0\0p\0", 8)), "ht");
}

} // namespace
