import java.time.Instant;

// The program whose exit bench/exit_cost.sh times: HeapSnapshotBench's parked heap (sizes from the same
// environment), two collections, then the wall-clock time in ns at which main is about to leave, and main
// leaves as asked, the heap still reachable from static fields: by returning, by System.exit on the main
// thread, or by System.exit on another thread while main waits for it (under the agent's defaults, its
// threads probe keeps that thread in an object map, whose frees the exit drains):
//   ExitHeap <return | exit | thread>
// Prints "heap <objects built> <bytes built>" and "leaving <epoch ns>".
public final class ExitHeap {
  private ExitHeap() {}

  public static void main(String[] args) throws InterruptedException {
    HeapSnapshotBench.build();
    System.gc();
    System.gc();
    System.out.println("heap " + HeapSnapshotBench.objectsBuilt + " " + HeapSnapshotBench.bytesBuilt);
    Instant now = Instant.now();
    System.out.println("leaving " + (now.getEpochSecond() * 1_000_000_000L + now.getNano()));
    System.out.flush();
    if (args[0].equals("exit")) {
      System.exit(0);
    } else if (args[0].equals("thread")) {
      Thread exiting = new Thread(() -> System.exit(0), "exiting");
      exiting.start();
      exiting.join();
    }
  }
}
