import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.Arrays;

// The sample application of the demo and the end-to-end tests. It says
// hello, and when given a file name it proves that it ran, and on which
// runtime, by writing that file: whole or not at all, since a test may look
// while it is written.
public class Hello {
  public static void main(String[] args) throws Exception {
    System.out.println("Hello from a Vorn-launched application!");
    System.out.println("runtime: " + System.getProperty("java.home"));
    System.out.println("arguments: " + Arrays.toString(args));
    if (args.length > 0) {
      Path marker = Path.of(args[0]);
      Path part = Path.of(args[0] + ".part");
      Files.writeString(part, "ran on " + System.getProperty("java.home") + "\n");
      Files.move(part, marker, StandardCopyOption.ATOMIC_MOVE);
    }
  }
}
