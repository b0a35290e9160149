// One round's work for AttachedRounds, loaded by a class loader of its own every round.
public class RoundStep implements Runnable {
  static volatile long sink;

  @Override
  public void run() {
    for (int k = 0; k < 100; k++) {
      sink += k;
    }
  }
}
