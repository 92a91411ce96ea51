// The demo's application: says hello, shows how it was started, and leaves
// a note in the file named by its first argument, if any.
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

public class Hello {
    public static void main(String[] args) throws Exception {
        String runtime = System.getProperty("java.home");
        System.out.println("Hello from a Vorn-launched application!");
        System.out.println("runtime: " + runtime);
        System.out.println("arguments: " + Arrays.toString(args));
        if (args.length > 0) {
            Files.writeString(Path.of(args[0]), "started by " + runtime + "\n");
        }
    }
}
