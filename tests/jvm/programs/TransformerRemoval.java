import java.lang.instrument.ClassDefinition;
import java.lang.instrument.ClassFileTransformer;
import java.lang.instrument.Instrumentation;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.ProtectionDomain;

/**
 * A java.lang.instrument agent's own change beside the program's redefinition (run with -javaagent of the
 * road agent's jar, whose Instrumentation the change goes through): a transformer that turns Versioned's
 * "version" texts into "changed" ones is added, the program redefines Versioned to its second version (the
 * transformer changes that too), then the transformer goes and the class is retransformed, which takes the
 * change away. Prints the class's answer after each step. With an argument GO, the program prints
 * "waiting" once the class is loaded and waits for the file before it goes on.
 */
public class TransformerRemoval {
  static final byte[] FROM = "version ".getBytes(StandardCharsets.UTF_8);
  static final byte[] TO = "changed ".getBytes(StandardCharsets.UTF_8);

  static final class Change implements ClassFileTransformer {
    @Override
    public byte[] transform(ClassLoader loader, String name, Class<?> redefined, ProtectionDomain domain,
                            byte[] bytes) {
      if (!"Versioned".equals(name)) {
        return null;
      }
      byte[] changed = bytes.clone();
      for (int i = 0; i + FROM.length <= changed.length; i++) {
        boolean match = true;
        for (int k = 0; k < FROM.length && match; k++) {
          match = changed[i + k] == FROM[k];
        }
        if (match) {
          System.arraycopy(TO, 0, changed, i, TO.length);
        }
      }
      return changed;
    }
  }

  public static void main(String[] args) throws Exception {
    Instrumentation instrumentation =
        (Instrumentation) Class.forName("RoadAgent").getField("instrumentation").get(null);
    System.out.println("first: " + Versioned.version(0));
    if (args.length > 0) {
      System.out.println("waiting");
      System.out.flush();
      while (!Files.exists(Paths.get(args[0]))) {
        Thread.sleep(20);
      }
    }
    Change change = new Change();
    instrumentation.addTransformer(change, true);
    instrumentation.redefineClasses(new ClassDefinition(Versioned.class, Redefinitions.secondVersion()));
    System.out.println("redefined with the change: " + Versioned.version(0));
    instrumentation.removeTransformer(change);
    instrumentation.retransformClasses(Versioned.class);
    System.out.println("change taken away: " + Versioned.version(0));
  }
}
