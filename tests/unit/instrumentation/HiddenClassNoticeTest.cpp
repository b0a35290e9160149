#include <gtest/gtest.h>

#include "agent/instrumentation/HiddenClassNotice.h"

// Which classes the notice of uninstrumented hidden classes names: a program's own hidden classes, not the
// lambda classes nor the JDK's method-handle forms, and never a class the hook sees.
TEST(HiddenClassNoticeTest, OnlyAProgramsOwnHiddenClassIsNoticed) {
  const struct {
    const char* signature;
    bool noticed;
  } cases[] = {
      {"LHiddenBody.0x0000000800001000;", true},
      {"Lcom/example/Proxy$Handler.0x0000000801234c00;", true},
      {"LHiddenClasses$$Lambda$3.0x0000000800000a08;", false},  // JDK 17's lambda class
      {"LHiddenClasses$$Lambda.0x0000000800000a08;", false},    // JDK 21's
      {"Ljava/lang/invoke/LambdaForm$MH.0x0000000800001400;", false},
      {"Ljava/lang/String;", false},
      {"Lcom/example/Outer$Inner;", false},
      {"[Ljava/lang/Object;", false},
      {"I", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.noticed, isProgramsHiddenClass(c.signature)) << (c.signature != nullptr ? c.signature : "null");
  }
}
