import java.io.InputStream;
import java.lang.invoke.MethodHandles;

// Calls a lambda's body 1,000 times, then, with the argument "define", HiddenBody.run 1,000 times and the
// same method of HiddenBody's bytes defined as a hidden class (Lookup.defineHiddenClass) 1,000 times.
// Prints "HiddenClasses done".
public class HiddenClasses {
  static volatile int sink;

  static void lambdaBody() {
    int h = sink;
    for (int i = 0; i < 10; i++) h = h * 31 + i;
    sink = h;
  }

  public static void main(String[] args) throws Exception {
    Runnable lambda = () -> lambdaBody();
    for (int i = 0; i < 1000; i++) lambda.run();
    if (args.length > 0 && args[0].equals("define")) {
      Runnable loaded = new HiddenBody();
      for (int i = 0; i < 1000; i++) loaded.run();
      byte[] bytes;
      try (InputStream in = HiddenClasses.class.getResourceAsStream("HiddenBody.class")) {
        bytes = in.readAllBytes();
      }
      Class<?> hidden = MethodHandles.lookup().defineHiddenClass(bytes, true).lookupClass();
      Runnable body = (Runnable) hidden.getDeclaredConstructor().newInstance();
      for (int i = 0; i < 1000; i++) body.run();
      System.out.println("defined " + hidden.getName());
    }
    System.out.println("HiddenClasses done");
  }
}
