import java.io.PrintStream;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

// Defines each class file given through a class loader of its own, on a thread of 256 KB of stack, and
// calls the class's static int run(): one line per file, "<file>\t<outcome>", the outcome being what run()
// returned or the Throwable's class and message; then "done".
public class DeepClasses {
  static final class Loader extends ClassLoader {
    Loader() {
      super(DeepClasses.class.getClassLoader());
    }

    Class<?> define(byte[] bytes) {
      return defineClass(null, bytes, 0, bytes.length);
    }
  }

  static String outcome(String file) {
    try {
      Class<?> defined = new Loader().define(Files.readAllBytes(Path.of(file)));
      Method run = defined.getMethod("run");
      return "run() = " + run.invoke(null);
    } catch (Throwable t) {
      return t.getClass().getName() + ": " + String.valueOf(t.getMessage()).replace("\n", "\\n");
    }
  }

  public static void main(String[] args) throws InterruptedException {
    PrintStream out = new PrintStream(System.out, true, StandardCharsets.UTF_8);
    Thread loading = new Thread(null, () -> {
      for (String file : args) out.println(file + "\t" + outcome(file));
    }, "loading", 256 * 1024);
    loading.start();
    loading.join();
    out.println("done");
  }
}
