import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;

// The application the end-to-end tests launch. It proves that it ran, and on
// which runtime, by writing the file named by its first argument; the file
// appears whole or not at all, since the test may look while it is written.
public class Hello {
  public static void main(String[] args) throws Exception {
    Path marker = Path.of(args[0]);
    Path part = Path.of(args[0] + ".part");
    Files.writeString(part, "ran on " + System.getProperty("java.home") + "\n");
    Files.move(part, marker, StandardCopyOption.ATOMIC_MOVE);
    System.out.println("Hello from the test application");
  }
}
