import java.io.IOException;
import java.io.PrintStream;
import java.net.URI;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileSystem;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.SplittableRandom;
import java.util.stream.Stream;

// Defines broken class files through a class loader of its own and prints what became of each: one line
// per class, "<number>\t<what it is>\t<outcome>", where the outcome is "loaded" or the Throwable's class and
// message. A class counts as loaded once it is linked (its methods listed by reflection, which verifies
// them). Identity hash codes are left out of messages, so that two runs on the same input print the same.
//
//   ClassMutants mutants <seed> <count>   mutants of the JDK's own classes: cut short, a bit flipped, a byte
//                                         changed or bytes appended, chosen by the seed
//   ClassMutants originals <step>         every step-th class of the corpus as it is
//   ClassMutants write <seed> <n> <file>  writes mutant n of the seed to the file
//   ClassMutants files <file>...          the class files as they are
public class ClassMutants {
  static final class MutantLoader extends ClassLoader {
    MutantLoader() {
      super(ClassMutants.class.getClassLoader());
    }

    Class<?> define(byte[] bytes) {
      return defineClass(null, bytes, 0, bytes.length);
    }
  }

  static String outcome(byte[] bytes) {
    try {
      Class<?> defined = new MutantLoader().define(bytes);
      defined.getDeclaredMethods();
      defined.getDeclaredFields();
      return "loaded";
    } catch (Throwable t) {
      String message = String.valueOf(t.getMessage())
          .replaceAll("@0x[0-9a-f]+", "@")
          .replaceAll("MutantLoader @[0-9a-f]+", "MutantLoader @")
          .replace("\n", "\\n");
      return t.getClass().getName() + ": " + message;
    }
  }

  // Class files outside java.*, which no loader but the JDK's own may define, in a fixed order.
  static List<byte[]> corpus() throws IOException {
    FileSystem jrt = FileSystems.getFileSystem(URI.create("jrt:/"));
    List<Path> paths = new ArrayList<>();
    for (String module : new String[] {"java.base", "java.desktop", "java.xml", "jdk.compiler", "java.sql"}) {
      try (Stream<Path> walk = Files.walk(jrt.getPath("/modules", module))) {
        walk.filter(p -> p.toString().endsWith(".class"))
            .filter(p -> !p.toString().startsWith("/modules/" + module + "/java/"))
            .filter(p -> !p.getFileName().toString().equals("module-info.class"))
            .forEach(paths::add);
      }
    }
    Collections.sort(paths);
    List<byte[]> classes = new ArrayList<>();
    for (Path path : paths) classes.add(Files.readAllBytes(path));
    return classes;
  }

  // The mutants of the seed, in order, each with what was done to which class.
  static final class Mutants {
    final List<byte[]> classes;
    final SplittableRandom random;
    String what;

    Mutants(long seed) throws IOException {
      classes = corpus();
      random = new SplittableRandom(seed);
    }

    byte[] next() {
      int pick = random.nextInt(classes.size());
      byte[] bytes = classes.get(pick).clone();
      int kind = random.nextInt(4);
      if (kind == 0) {
        int length = random.nextInt(bytes.length);
        bytes = Arrays.copyOf(bytes, length);
        what = "cut at " + length;
      } else if (kind == 1) {
        int at = random.nextInt(bytes.length);
        int bit = random.nextInt(8);
        bytes[at] ^= (byte) (1 << bit);
        what = "bit " + bit + " flipped at " + at;
      } else if (kind == 2) {
        int at = random.nextInt(bytes.length);
        int value = random.nextInt(256);
        bytes[at] = (byte) value;
        what = "byte " + value + " at " + at;
      } else {
        int extra = 1 + random.nextInt(4);
        bytes = Arrays.copyOf(bytes, bytes.length + extra);
        what = extra + " bytes appended";
      }
      what = "#" + pick + " " + what;
      return bytes;
    }
  }

  public static void main(String[] args) throws IOException {
    PrintStream out = new PrintStream(System.out, true, StandardCharsets.UTF_8);
    if (args[0].equals("mutants")) {
      Mutants mutants = new Mutants(Long.parseLong(args[1]));
      int count = Integer.parseInt(args[2]);
      for (int i = 0; i < count; i++) {
        byte[] bytes = mutants.next();
        out.println(i + "\t" + mutants.what + "\t" + outcome(bytes));
      }
    } else if (args[0].equals("originals")) {
      List<byte[]> classes = corpus();
      int step = Integer.parseInt(args[1]);
      for (int i = 0; i < classes.size(); i += step) out.println(i + "\t#" + i + "\t" + outcome(classes.get(i)));
    } else if (args[0].equals("write")) {
      Mutants mutants = new Mutants(Long.parseLong(args[1]));
      int index = Integer.parseInt(args[2]);
      byte[] bytes = null;
      for (int i = 0; i <= index; i++) bytes = mutants.next();
      Files.write(Path.of(args[3]), bytes);
    } else {
      for (int i = 1; i < args.length; i++) {
        out.println(i - 1 + "\t" + args[i] + "\t" + outcome(Files.readAllBytes(Path.of(args[i]))));
      }
    }
    out.println("done");
  }
}
