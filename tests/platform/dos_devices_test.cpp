/*
 * Checks which path components DOS takes for a device, and the information word and name that
 * belong to a device. The lookup goes by the part before the period.
 */
#include "platform/dos_devices.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kormix::platform {
namespace {

TEST(ReservedDevice, NamesWithAndWithoutExtension) {
  struct Case {
    std::string component;
    std::optional<DosDevice> device;
  };
  // Case, an extension and blanks after the name make no difference, so "NUL  .X" is still Nul. A
  // blank in front or inside does, and the numbers stop at COM4 and LPT3.
  const Case cases[] = {
      {"CON", DosDevice::Con},      {"con", DosDevice::Con},       {"CON.TXT", DosDevice::Con},
      {"NUL", DosDevice::Nul},      {"NUL.", DosDevice::Nul},      {"NUL ", DosDevice::Nul},
      {"NUL  .X", DosDevice::Nul},  {"AUX", DosDevice::Aux},       {"PRN.LST", DosDevice::Prn},
      {"CLOCK$", DosDevice::Clock}, {"COM1", DosDevice::Com1},     {"COM4.X", DosDevice::Com4},
      {"LPT1", DosDevice::Lpt1},    {"lpt3", DosDevice::Lpt3},     {"COM5", std::nullopt},
      {"LPT4", std::nullopt},       {"COM", std::nullopt},         {"NULL", std::nullopt},
      {"CLOCK", std::nullopt},      {"XCON", std::nullopt},        {" NUL", std::nullopt},
      {"", std::nullopt},           {"KYBD", std::nullopt},        {"N UL", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    EXPECT_EQ(reserved_device(c.component), c.device);
  }
}

TEST(ReservedDevice, InformationWordsAndNames) {
  // Each word checked here contains 0x80C0; Con adds 0x13 and Nul 0x04.
  EXPECT_EQ(device_information_word(DosDevice::Con), 0x80D3);
  EXPECT_EQ(device_information_word(DosDevice::Nul), 0x80C4);
  EXPECT_EQ(device_information_word(DosDevice::Lpt1), 0x80C0);
  EXPECT_EQ(device_information_word(DosDevice::Clock), 0x80C0);
  // The dollar sign belongs to the name: plain CLOCK is no device above.
  EXPECT_EQ(device_name(DosDevice::Clock), "CLOCK$");
  EXPECT_EQ(device_name(DosDevice::Com3), "COM3");
}

}  // namespace
}  // namespace kormix::platform
