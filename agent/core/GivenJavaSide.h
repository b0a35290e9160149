#pragma once

#include "agent/support/YString.h"

// The class path that "_agent_cp=" gives in place of the embedded archive goes to the JVM's boot class
// path unread by the JVM until the first instrumented class calls the Java side: a path that cannot give
// it would stop the program there. It is checked first, so that a bad option stops only the agent.

// What separates the entries of a class path.
#ifdef _WIN32
constexpr const char* CLASS_PATH_SEPARATOR = ";";
#else
constexpr const char* CLASS_PATH_SEPARATOR = ":";
#endif

// Why `path` cannot serve as the Java side; the empty text when it can. It must be a directory or a
// regular file that reads as a ZIP archive, and the Callback class must lie in it or in an entry of
// `bootClassPathAppend` (the class path the JVM was given to append to its boot class path, entries
// separated as the platform separates them), where a replaced Java side may bring its runtime classes.
// Nothing is opened in a way that could wait.
YString givenJavaSideRefusal(const YString& path, const YString& bootClassPathAppend);
