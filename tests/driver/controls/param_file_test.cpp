// The parameter file's line rules, read through the file services from "\SystemRoot\QXDRVER.CFG".
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "controls_fixture.h"
#include "driver/controls/param_file.h"

namespace tova_test {
namespace {

class ParamFileTest : public ControlsTest {
protected:
    void WriteFile(const std::string& text) {
        // Binary mode keeps each "\n" and "\r\n" exactly as the case wrote it, and the temporary
        // stream is flushed and closed at the end of this statement, before ReadParamFile opens
        // the file.
        std::ofstream(root_ / "C" / "Windows" / "QXDRVER.CFG", std::ios::binary) << text;
    }
    // Reads the file over the built-in values.
    NTSTATUS Read(const std::string& text) {
        WriteFile(text);
        // Loading the built-in values first resets all three entries, e.g. variables 0xA34E,
        // 0xA34F and 0xA350, so a value left by an earlier case never passes for one read from the
        // file.
        LoadBuiltInGainSettings(gains_);
        return ReadParamFile(gains_);
    }
    // Red, green and blue in that order, as the WB_RGain, WB_GGain and WB_BGain expectations show;
    // zero until a test loads the built-ins.
    WhiteBalanceGainSetting gains_[3] = {};
};

TEST_F(ParamFileTest, KeysAreFoundByTheLineRules) {
    // One character over the 255 that the neighbouring cases show a line may hold.
    const std::string longLine(256, 'x');
    struct Case {
        const char* name;
        std::string text;
        USHORT red;  // red gain variable
    };
    // Only the red key ever appears, so green and blue keep their built-in registers in every
    // case, and a red of 0xA34E means the key was not taken; in the space case ParseHexValue reads
    // "A3 4E" as 0xA304E and the 16-bit variable keeps its low half, 0x304E.
    const Case cases[] = {
        {"plain", "[RegAddr]\nWB_RGain=1234\n", 0x1234},
        {"crlf lines", "[RegAddr]\r\nWB_RGain=1234\r\n", 0x1234},
        {"no newline at the end", "[RegAddr]\nWB_RGain=1234", 0x1234},
        {"lower-case digits", "[RegAddr]\nWB_RGain=a34f\n", 0xA34F},
        {"space before =", "[RegAddr]\nWB_RGain =1234\n", 0xA34E},
        {"a header must match exactly", ";[RegAddr]\nWB_RGain=1234\n", 0xA34E},
        {"another section first", "[WB_R_Setting]\nWB_RGain=1234\n[RegAddr]\n", 0xA34E},
        {"key after the next section", "[RegAddr]\n[WB_R_Setting]\nWB_RGain=1234\n", 0xA34E},
        {"section header with a trailing space", "[RegAddr] \nWB_RGain=1234\n", 0xA34E},
        {"a space is a zero digit", "[RegAddr]\nWB_RGain=A3 4E\n", 0x304E},
        {"a line of 255 characters is fine", "[RegAddr]\n" + std::string(255, 'x') + "\nWB_RGain=1234\n",
         0x1234},
        {"a line of 256 characters ends the search", "[RegAddr]\n" + longLine + "\nWB_RGain=1234\n", 0xA34E},
        {"a long line before the section too", longLine + "\n[RegAddr]\nWB_RGain=1234\n", 0xA34E},
        {"a value of 16 characters ends the search", "[RegAddr]\nWB_RGain=0000000000001234\nWB_RGain=1234\n",
         0xA34E},
        // Neither names a register: the built-in one stays rather than an address made of an error code.
        {"nine hex digits", "[RegAddr]\nWB_RGain=000001234\n", 0xA34E},
        {"a character that is no digit", "[RegAddr]\nWB_RGain=12G4\n", 0xA34E},
        {"empty value", "[RegAddr]\nWB_RGain=\n", 0xA34E},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The read reports success for a readable file whether or not any key matched.
        ASSERT_EQ(Read(c.text), STATUS_SUCCESS);
        EXPECT_EQ(gains_[0].Variable, c.red);
        EXPECT_EQ(gains_[1].Variable, 0xA34F);
        EXPECT_EQ(gains_[2].Variable, 0xA350);
    }
}

// The blue section shows rejected input keeping its built-in: Min=abc and the overflowing Step
// fail to parse, while Default=-5 is taken as written; the green " 90 " shows spaces around a
// decimal are allowed.
TEST_F(ParamFileTest, EachGainTakesItsOwnRange) {
    ASSERT_EQ(Read("[RegAddr]\r\n"
                   "WB_RGain=0A10\r\nWB_GGain=0A11\r\nWB_BGain=0A12\r\n"
                   "[WB_R_Setting]\r\nMin=16\r\nMax=240\r\nDefault=100\r\nStep=4\r\n"
                   "[WB_G_Setting]\r\nMax=200\r\nDefault= 90 \r\n"
                   "[WB_B_Setting]\r\nMin=abc\r\nDefault=-5\r\nStep=99999999999\r\n"),
              STATUS_SUCCESS);
    struct Want {
        USHORT variable;
        LONG minimum, maximum, def, step, current;
    };
    const Want want[3] = {
        {0x0A10, 16, 240, 100, 4, 100}, {0x0A11, 0, 200, 90, 8, 90}, {0x0A12, 0, 255, -5, 8, -5}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gains_[i].Variable, want[i].variable);
        EXPECT_EQ(gains_[i].Minimum, want[i].minimum);
        EXPECT_EQ(gains_[i].Maximum, want[i].maximum);
        EXPECT_EQ(gains_[i].Default, want[i].def);
        EXPECT_EQ(gains_[i].Step, want[i].step);
        EXPECT_EQ(gains_[i].Current, want[i].current);
    }
}

// With no file at all the read fails and the built-ins, variable 0xA34E and current 128, stay.
TEST_F(ParamFileTest, WithoutTheFileOrItsBufferTheBuiltInValuesStay) {
    LoadBuiltInGainSettings(gains_);
    EXPECT_FALSE(NT_SUCCESS(ReadParamFile(gains_)));
    EXPECT_EQ(gains_[0].Variable, 0xA34E);
    EXPECT_EQ(gains_[0].Current, 128);

    WriteFile("[RegAddr]\nWB_RGain=1234\n");
    // Only allocations tagged kTagParamFile fail; the read returns STATUS_INSUFFICIENT_RESOURCES,
    // leaves the gains as they were, and the handle count of 0 below shows no handle stays open on
    // that path.
    ntsim::FailAllocationsWithTag(kTagParamFile);
    EXPECT_EQ(ReadParamFile(gains_), STATUS_INSUFFICIENT_RESOURCES);
    // Switched back off so later tests get their allocations.
    ntsim::FailAllocationsWithTag(kTagParamFile, false);
    EXPECT_EQ(gains_[0].Variable, 0xA34E);
    EXPECT_EQ(ntsim::OpenHandleCount(), 0u);
}

// Hex values take at most eight digits; leading and inner spaces count as zero digits, so "  12"
// is 0x12 and "A3 4E" is 0xA304E, and an empty string or any other character fails.
TEST(ParamValues, HexAndDecimalForms) {
    const std::pair<const char*, std::optional<ULONG>> hex[] = {
        {"A34E", 0xA34E},         {"A3 4E", 0xA304E},          {"  12", 0x12},
        {"FFFFFFFF", 0xFFFFFFFF}, {"123456789", std::nullopt}, {"12-4", std::nullopt},
        {"", std::nullopt}};
    for (const auto& [text, want] : hex) {
        ULONG value = 0;
        // On bad input only the success flag is compared; the value is checked only where parsing
        // should succeed.
        EXPECT_EQ(ParseHexValue(text, &value), want.has_value()) << text;
        if (want) {
            EXPECT_EQ(value, *want) << text;
        }
    }
    // Decimal values allow spaces around them and one sign, must fit a 32-bit LONG exactly up to
    // its limits, and reject inner spaces, a lone sign and a 0x prefix.
    const std::pair<const char*, std::optional<LONG>> decimal[] = {{"128", 128},
                                                                   {" -7 ", -7},
                                                                   {"+3", 3},
                                                                   {"2147483647", 2147483647},
                                                                   {"-2147483648", INT32_MIN},
                                                                   {"2147483648", std::nullopt},
                                                                   {"1 2", std::nullopt},
                                                                   {"-", std::nullopt},
                                                                   {"0x10", std::nullopt}};
    for (const auto& [text, want] : decimal) {
        LONG value = 0;
        EXPECT_EQ(ParseDecimalValue(text, &value), want.has_value()) << text;
        if (want) {
            EXPECT_EQ(value, *want) << text;
        }
    }
}

}  // namespace
}  // namespace tova_test
