#pragma once

#include <cstdint>

#include "agent/support/YString.h"
#include "agent/support/YVector.h"

// The class path that "_agent_cp=" gives in place of the embedded archive (one entry or several, each a
// directory or an archive) goes to the JVM's boot class path unread by the JVM until the first
// instrumented class calls the Java side: a path that cannot give it would stop the program there. It is
// checked first, so that a bad option stops only the agent.

// What separates the entries of a class path.
#ifdef _WIN32
constexpr const char* CLASS_PATH_SEPARATOR = ";";
#else
constexpr const char* CLASS_PATH_SEPARATOR = ":";
#endif

// Why the class path `path` cannot serve as the Java side; the empty text when it can. Each of its
// entries must be a directory or a regular file that reads as a ZIP archive, and the Callback class and the
// gate (java/brantel/runtime/CallbackGate) must each lie in one of them or in an entry of
// `bootClassPathAppend` (the class path the JVM was given to append to its boot class path), where a
// replaced Java side may bring its runtime classes. The first entry that holds each of them must give a
// well-formed class file, read only up to a class file's size limit. Nothing is opened in a way that could
// wait.
YString givenJavaSideRefusal(const YString& path, const YString& bootClassPathAppend);
// Appends the entries of a class path, separated as the platform separates them.
void splitClassPath(const YString& classPath, YVector<YString>& entries);
// The bytes of the class file `entryName` ("com/brantel/runtime/Callback.class") from the first entry of
// the class path that holds it: a regular file of a class file's size in a directory, read without
// waiting, or an archive's entry. False, with `bytes` empty, when no entry gives it.
bool readGivenJavaSideClass(const YString& classPath, const char* entryName, YVector<uint8_t>& bytes);
