import java.util.zip.CRC32;
import java.util.zip.Deflater;

/**
 * Leaves the way its argument names (Leaving.leave) while a daemon thread works in JNI critical regions
 * all the time: it deflates and checksums 16 MB arrays, whose bytes the JDK's natives reach through such
 * regions, and allocates beside them.
 */
public class CriticalAtExit {
  static volatile long sink;

  public static void main(String[] args) throws Exception {
    Thread worker = new Thread(CriticalAtExit::work, "critical");
    worker.setDaemon(true);
    worker.start();
    while (sink == 0) Thread.sleep(10);
    Leaving.leave(args[0]);
  }

  static void work() {
    byte[] input = new byte[16 << 20];
    for (int i = 0; i < input.length; i++) input[i] = (byte) (i * 31 >>> 7);
    byte[] output = new byte[16 << 20];
    for (long round = 1; ; round++) {
      CRC32 crc = new CRC32();
      crc.update(input, 0, input.length);
      Deflater deflater = new Deflater(Deflater.BEST_SPEED);
      deflater.setInput(input);
      deflater.finish();
      long written = 0;
      while (!deflater.finished()) written += deflater.deflate(output);
      deflater.end();
      sink = crc.getValue() + written + round + new byte[1 << 16].length;
    }
  }
}
