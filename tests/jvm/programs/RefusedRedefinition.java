import java.lang.instrument.ClassDefinition;
import java.lang.instrument.Instrumentation;
import java.nio.charset.StandardCharsets;

/**
 * Asks for a redefinition of Versioned that the JVM refuses (its method renamed: a method deleted and one
 * added), then retransforms the class through java.lang.instrument (run with -javaagent of the road agent's
 * jar). Prints the outcome of each step; without other agents the class answers "version 1" throughout.
 */
public class RefusedRedefinition {
  // The class file with the method name "version" (the UTF-8 entry of length 7) renamed, the same length.
  static byte[] renamedMethod() throws Exception {
    byte[] bytes = IsolatingLoaders.bytesOf("Versioned");
    byte[] entry = {1, 0, 7, 'v', 'e', 'r', 's', 'i', 'o', 'n'};
    for (int i = 0; i + entry.length <= bytes.length; i++) {
      boolean match = true;
      for (int k = 0; k < entry.length && match; k++) {
        match = bytes[i + k] == entry[k];
      }
      if (match) {
        bytes[i + entry.length - 1] = (byte) 'X';
        return bytes;
      }
    }
    throw new IllegalStateException("no method name in Versioned.class");
  }

  public static void main(String[] args) throws Exception {
    Instrumentation instrumentation =
        (Instrumentation) Class.forName("RoadAgent").getField("instrumentation").get(null);
    System.out.println("first: " + Versioned.version(0));
    try {
      instrumentation.redefineClasses(new ClassDefinition(Versioned.class, renamedMethod()));
      System.out.println("redefined");
    } catch (UnsupportedOperationException refused) {
      System.out.println("refused");
    }
    try {
      instrumentation.retransformClasses(Versioned.class);
      System.out.println("retransformed: " + Versioned.version(0));
    } catch (UnsupportedOperationException refused) {
      System.out.println("retransformation refused: " + refused.getMessage());
    }
  }
}
