import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.junit.Test;

// Tests that do some work of their own: sorting, hashing, string building, and exceptions caught.
public class WorkTest {
  @Test
  public void sortsAndSums() {
    List<Integer> values = new ArrayList<>();
    long seed = 42;
    for (int i = 0; i < 200_000; i++) {
      seed = seed * 6364136223846793005L + 1442695040888963407L;
      values.add((int) (seed >>> 40));
    }
    Collections.sort(values);
    long sum = 0;
    for (int i = 1; i < values.size(); i++) {
      assertTrue(values.get(i - 1) <= values.get(i));
      sum += values.get(i) - values.get(i - 1);
    }
    assertEquals(values.get(values.size() - 1) - values.get(0), sum);
  }

  @Test
  public void countsWords() {
    Map<String, Integer> counts = new HashMap<>();
    StringBuilder text = new StringBuilder();
    for (int i = 0; i < 50_000; i++) {
      text.append("w").append(i % 97).append(' ');
    }
    for (String word : text.toString().split(" ")) {
      counts.merge(word, 1, Integer::sum);
    }
    assertEquals(97, counts.size());
    assertEquals(516, (int) counts.get("w0"));
  }

  @Test
  public void catchesWhatItThrows() {
    int caught = 0;
    for (int i = 0; i < 100; i++) {
      try {
        throw new IllegalStateException("thrown " + i);
      } catch (IllegalStateException e) {
        caught++;
      }
    }
    assertEquals(100, caught);
  }
}
