import java.lang.instrument.ClassDefinition;
import java.lang.instrument.Instrumentation;

/**
 * Redefines Versioned to its second version through java.lang.instrument (run with -javaagent of the road
 * agent's jar), then has a native agent retransform it (run with -agentpath of the retransforming agent,
 * whose library is the argument), then retransforms it through java.lang.instrument; prints the class's
 * answer after each step. Without other agents the class answers "version 2" from its redefinition on.
 */
public class NativeRetransform {
  static native int retransform(Class<?> target);

  public static void main(String[] args) throws Exception {
    Instrumentation instrumentation =
        (Instrumentation) Class.forName("RoadAgent").getField("instrumentation").get(null);
    System.load(args[0]);
    System.out.println("first: " + Versioned.version(0));
    instrumentation.redefineClasses(new ClassDefinition(Versioned.class, Redefinitions.secondVersion()));
    System.out.println("redefined: " + Versioned.version(0));
    System.out.println("native retransformation: " + retransform(Versioned.class) + ", " + Versioned.version(0));
    instrumentation.retransformClasses(Versioned.class);
    System.out.println("retransformed: " + Versioned.version(0));
  }
}
