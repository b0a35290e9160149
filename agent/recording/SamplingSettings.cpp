/*
 * Parses the sampling settings text, one setting per line, into wall-time patterns, the sampling
 * period and the CPU threshold. load first applies the built-in text for default numbers and then
 * discards its patterns. It then applies the given text, so patterns come only from that text,
 * while numbers it does not set keep their defaults. Later lines override earlier ones, and lines
 * with no known prefix are ignored.
 */
#include "agent/recording/SamplingSettings.h"

#include <algorithm>

#include "agent/state/Options.h"
#include "agent/support/CommonUtils.h"
#include "agent/support/Log.h"

// The settings the sampler thread paces itself by; startSampling loads a separate copy only for
// its check.
SamplingSettings samplingSettings;

namespace {

constexpr char builtInText[] =
    "walltime=java.io.RandomAccessFile : readBytes(byte[], int, int)\n"
    "walltime=java.io.RandomAccessFile : read()\n"
    "walltime=java.io.RandomAccessFile : write(int)\n"
    "walltime=java.io.RandomAccessFile : writeBytes(byte[], int, int)\n"
    "walltime=java.net.SocketInputStream : socketRead0(java.io.FileDescriptor, byte[], int, int, int)\n"
    "walltime=java.net.SocketOutputStream : socketWrite0(java.io.FileDescriptor, byte[], int, int)\n"
    "walltime=java.lang.Thread : sleep(*)\n"
    "\n"
    "sampling_period_ms=20\n";

// Stores the value of an optional "-" and one or more digits when it is 1 or more. The magnitude stops
// growing at 2147483647, so that any number of digits saturates instead of overflowing.
void setPositive(const YString& text, int32_t& setting) {
  // "-5", "0", "" and "12a" leave the setting unchanged; "99999999999" stores 2147483647.
  const bool negative = text.length > 0 && text.data[0] == '-';
  int32_t i = negative ? 1 : 0;
  // Empty text or a lone "-" has no digits and leaves the setting unchanged.
  if (i == text.length) return;
  int64_t magnitude = 0;
  for (; i < text.length; i++) {
    const char c = text.data[i];
    if (c < '0' || c > '9') return;
    magnitude = std::min<int64_t>(magnitude * 10 + (c - '0'), INT32_MAX);
  }
  if (!negative && magnitude >= 1) setting = int32_t(magnitude);
}

}  // namespace

void SamplingSettings::parse(const YString& text) {
  YVector<YString> lines;
  parseLines(&lines, text);
  YString rest;
  for (int32_t i = 0; i < lines.size; i++) {
    const YString& line = lines[i];
    if (startsWithRest(line, "walltime=", &rest)) {
      wallTimePatterns.add(rest);
    } else if (startsWithRest(line, "sampling_period_ms=", &rest)) {
      setPositive(rest, samplingPeriodMs);
    } else if (startsWithRest(line, "cpu_threshold_ms=", &rest)) {
      setPositive(rest, cpuThresholdMs);
    }
  }
}

void SamplingSettings::load(const YString& text) {
  // The built-in text has no CPU threshold, so its default is set here.
  cpuThresholdMs = 10;
  parse(builtInText);
  // The built-in patterns are dropped, so a given text without walltime lines has none.
  wallTimePatterns.size = 0;
  parse(text);
  YString message("SamplingSettings: sampling_period_ms = ");
  message.appendLong(samplingPeriodMs);
  appendSettingsText(message, text, builtInText);
  logMessage(message);
}

YString getSamplingSettingsText(const YString* text) {
  if (text != nullptr) return *text;
  return readSettingsFile(globalOptions().samplingSettingsPath, "sampling.txt", builtInText);
}
