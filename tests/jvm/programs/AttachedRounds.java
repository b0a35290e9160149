import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Paths;

// A loop that runs when an agent attaches, for the tests of CPU tracing after an attach. main prints
// "waiting" and calls rounds, which runs rounds until the file named by the first argument appears (a test
// attaches the agent meanwhile), then 200 more, and prints "rounds done". Each round calls insert and
// query; insert runs a RoundStep of a class loader of its own, a class the JVM loads anew every round, so
// that an agent attached meanwhile instruments it at once, before the classes loaded earlier.
public class AttachedRounds {
  static volatile long sink;
  static URL programs;

  static void insert() throws Exception {
    try (URLClassLoader loader = new URLClassLoader(new URL[] {programs}, ClassLoader.getPlatformClassLoader())) {
      ((Runnable) loader.loadClass("RoundStep").getDeclaredConstructor().newInstance()).run();
    }
  }

  static void query() {
    for (int k = 0; k < 100; k++) {
      sink += k;
    }
  }

  static void rounds(String go) throws Exception {
    while (!Files.exists(Paths.get(go))) {
      insert();
      query();
    }
    for (int round = 0; round < 200; round++) {
      insert();
      query();
    }
    System.out.println("rounds done");
  }

  public static void main(String[] args) throws Exception {
    programs = AttachedRounds.class.getProtectionDomain().getCodeSource().getLocation();
    System.out.println("waiting");
    System.out.flush();
    rounds(args[0]);
  }
}
