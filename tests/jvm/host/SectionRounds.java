import com.brantel.Natives;
import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;

// Meets the marker sections round by round, as an agent does (run under the agent: Callback's
// getFreePorts and createMarker) or as the host does (the library loaded: fillMarked, and the session
// name of each process listed).
// Usage: SectionRounds agent|host LIBRARY SIGNALS ROUNDS PORT. Prints "pid=<pid>" first. Round k starts once
// the file "go<k>" is in the directory SIGNALS and ends with the line "round <k> done".
public final class SectionRounds {
  public static void main(String[] args) throws Exception {
    boolean agent = args[0].equals("agent");
    Path signals = Paths.get(args[2]);
    int rounds = Integer.parseInt(args[3]);
    int port = Integer.parseInt(args[4]);
    Method getFreePorts = null;
    Method createMarker = null;
    if (agent) {
      Class<?> callback = Class.forName("com.brantel.runtime.Callback");
      getFreePorts = callback.getMethod("getFreePorts", int.class, int.class);
      createMarker = callback.getMethod("createMarker", int.class, int.class);
    } else {
      System.load(args[1]);
    }
    System.out.println("pid=" + ProcessHandle.current().pid());
    System.out.flush();
    for (int round = 1; round <= rounds; round++) {
      Path go = signals.resolve("go" + round);
      long deadline = System.nanoTime() + 120_000_000_000L;
      while (!Files.exists(go)) {
        if (System.nanoTime() > deadline) {
          System.out.println("round " + round + " never started");
          System.exit(3);
        }
        Thread.sleep(10);
      }
      if (agent) {
        int[] free = (int[]) getFreePorts.invoke(null, port - 1, port + 1);
        System.out.println("round " + round + " getFreePorts=" + Arrays.toString(free));
        createMarker.invoke(null, port, 1);
        System.out.println("round " + round + " createMarker=done");
      } else {
        int[] marked = Natives.fillMarked(1);
        StringBuilder text = new StringBuilder();
        StringBuilder names = new StringBuilder();
        for (int i = 0; i + 2 < marked.length; i += 3) {
          text.append(' ').append(marked[i]).append(':').append(marked[i + 1]).append(':').append(marked[i + 2]);
          names.append(' ').append(marked[i]).append('=').append(Natives.getSessionNameFromMarker(marked[i]));
        }
        System.out.println("round " + round + " fillMarked=" + text + " ");
        System.out.println("round " + round + " names=" + names + " ");
      }
      System.out.println("round " + round + " done");
      System.out.flush();
    }
  }
}
