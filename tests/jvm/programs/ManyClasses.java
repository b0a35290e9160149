import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

// Defines many small classes, each by one of many short-lived threads, so that the agent's string pool
// fills and is collected while rows still name the classes. Arguments: the file that receives the
// defined classes' names, one a line; then, comma-separated, how many classes each thread of a round of
// 128 threads defines ("100,20": 128 threads defining 100 classes each, then 128 defining 20 each).
public class ManyClasses {
  static final int THREADS_PER_ROUND = 128;
  // The loaders stay, and so their classes: no class is unloaded.
  static final List<Definer> LOADERS = Collections.synchronizedList(new ArrayList<>());

  static final class Definer extends ClassLoader {
    Definer() {
      super(ManyClasses.class.getClassLoader());
    }

    Class<?> define(String name) {
      byte[] bytes = classFile(name.replace('.', '/'));
      return defineClass(name, bytes, 0, bytes.length);
    }
  }

  /** A public class of that name with no members, extending Object. */
  static byte[] classFile(String internalName) {
    java.io.ByteArrayOutputStream bytes = new java.io.ByteArrayOutputStream();
    java.io.DataOutputStream out = new java.io.DataOutputStream(bytes);
    try {
      out.writeInt(0xCAFEBABE);
      out.writeShort(0);
      out.writeShort(52);
      out.writeShort(5); // constant pool count: entries 1 to 4
      out.writeByte(1);
      out.writeUTF(internalName);
      out.writeByte(7);
      out.writeShort(1);
      out.writeByte(1);
      out.writeUTF("java/lang/Object");
      out.writeByte(7);
      out.writeShort(3);
      out.writeShort(0x21); // public, super
      out.writeShort(2);
      out.writeShort(4);
      out.writeShort(0); // interfaces
      out.writeShort(0); // fields
      out.writeShort(0); // methods
      out.writeShort(0); // attributes
    } catch (java.io.IOException impossible) {
      throw new AssertionError(impossible);
    }
    return bytes.toByteArray();
  }

  public static void main(String[] args) throws Exception {
    List<String> names = Collections.synchronizedList(new ArrayList<>());
    String[] rounds = args[1].split(",");
    for (int round = 0; round < rounds.length; round++) {
      int each = Integer.parseInt(rounds[round]);
      for (int t = 0; t < THREADS_PER_ROUND; t++) {
        String prefix = "generated.R" + round + "T" + t + "C";
        Thread definer = new Thread(() -> {
          Definer loader = new Definer();
          LOADERS.add(loader);
          for (int i = 0; i < each; i++) {
            String name = prefix + i;
            loader.define(name);
            try {
              // Initialising links the class, which the JVM reports as prepared.
              Class.forName(name, true, loader);
            } catch (ClassNotFoundException e) {
              throw new AssertionError(e);
            }
            names.add(name);
          }
        }, "definer-" + round + "-" + t);
        definer.start();
        definer.join();
      }
    }
    Files.write(Paths.get(args[0]), names);
    System.out.println("defined " + names.size());
  }
}
