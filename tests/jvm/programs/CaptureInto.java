import java.lang.reflect.InvocationTargetException;

// Takes one snapshot through the agent and prints what the capture answered, or what it threw.
//   CaptureInto <path> <flags>
public class CaptureInto {
  public static void main(String[] args) throws Exception {
    try {
      System.out.println("result=" + AgentCalls.callback("captureSnapshot", String.class, int.class, long.class)
          .invoke(null, args[0], 0, Long.parseLong(args[1])));
    } catch (InvocationTargetException e) {
      System.out.println("thrown=" + e.getCause());
    }
  }
}
