/*
 * Works out a JVM's session name from its argument list. An executable that is not a Java launcher
 * names itself. Otherwise the arguments are scanned for the first main class or JAR, passing over
 * options with separate values and one IDE launcher class. That argument becomes a JAR's base name
 * or a class's simple name. Three known server bootstrap classes and the host's own entry point
 * map to fixed names instead.
 */
#include "agent/state/SessionName.h"

#include "agent/support/CommonUtils.h"
#include "agent/support/FileUtils.h"

namespace {

bool isJavaLauncher(const YString& fileName) {
  const YString lower = toLowerAscii(fileName);
  return lower.equals("java") || lower.equals("java.exe") || lower.equals("javaw") || lower.equals("javaw.exe");
}

// Options whose value is the next argument; skipped together with it.
bool takesValue(const YString& arg) {
  static const char* const options[] = {"-cp", "-classpath", "--module-path", "-p", "--patch-module",
                                        "--upgrade-module-path"};
  for (const char* option : options) {
    if (arg.equals(option)) return true;
  }
  // A prefix match: any argument beginning "--add" is taken to carry a separate value.
  return arg.startsWith(YString("--add"));
}

bool isIdeLauncherClass(const YString& arg) {
  return arg.equals("com.intellij.rt.execution.application.AppMain") ||
         arg.equals("com.intellij.rt.execution.application.AppMainV2");
}

// The index of the main class or JAR argument, or -1 when the arguments hold none.
int32_t findMainArgument(const YVector<YString>& args) {
  // Only the first IDE launcher class is passed over; a second one would be taken as the main
  // class.
  bool ideLauncherSeen = false;
  for (int32_t i = 1; i < args.size; i++) {
    const YString& arg = args[i];
    if (takesValue(arg)) {
      // Skips the value as well, so "-cp app.jar Main" yields "Main", not the class path.
      i++;
    } else if (!ideLauncherSeen && isIdeLauncherClass(arg)) {
      ideLauncherSeen = true;
    } else if (arg.length != 0 && arg.data[0] != '-') {
      return i;  // an empty argument names nothing and is passed over
    }
  }
  return -1;
}

const char* serverNameOf(const YString& mainClass) {
  if (mainClass.contains("com.sun.enterprise.glassfish.bootstrap.ASMain")) return "GlassFish";
  if (mainClass.contains("org.apache.catalina.startup.Bootstrap")) return "Tomcat";
  if (mainClass.contains("org.eclipse.jetty.start.Main")) return "Jetty";
  return nullptr;
}

}  // namespace

YString removeSuffixIgnoreCase(const YString& text, const YString& suffix) {
  if (suffix.length > text.length) return text;
  // The tails are compared lower-cased: "App.JAR" with ".jar" gives "App".
  const YString tail = toLowerAscii(text.substringFrom(text.length - suffix.length));
  return tail.equals(toLowerAscii(suffix)) ? text.substring(0, text.length - suffix.length) : text;
}

YString getSessionName(const YVector<YString>& args, bool hostRecognition) {
  if (args.size == 0) return YString("unknown");
  const YString executable = fileNameOfPath(args[0]);
  if (!isJavaLauncher(executable)) return executable;
  const int32_t mainIndex = findMainArgument(args);
  if (mainIndex < 0) return executable;

  // mainIndex is at least 1, so the argument before it exists. "java -jar /opt/App.jar" gives
  // "App", and "java org.x.Main" gives "Main".
  YString name = fileNameOfPath(args[mainIndex]);
  bool isHost;
  if (args[mainIndex - 1].equals("-jar")) {
    isHost = name.equals("brantel.jar");
    name = removeSuffixIgnoreCase(name, YString(".jar"));
  } else {
    // Checked on the full class name, before it is cut to its simple name.
    if (const char* server = serverNameOf(name)) return YString(server);
    isHost = name.equals("com.brantel.Main");
    name = name.substringAfterLast('.');
  }
  return isHost && hostRecognition ? YString("TallyScope-ui") : name;
}
