// A script that defines its constructors and functions at run time, some through eval and new Function, and
// does real work with them: a sieve, a sort of records, a word count, a small interpreter of expressions,
// and exceptions thrown and caught. Its output is the same on every run.
function Rng(seed) { this.state = seed; }
Rng.prototype.next = function () {
  this.state = (this.state * 1103515245 + 12345) % 2147483648;
  return this.state;
};

function sieve(limit) {
  var composite = [];
  var primes = [];
  for (var i = 2; i <= limit; i++) {
    if (composite[i]) continue;
    primes.push(i);
    for (var j = i * i; j <= limit; j += i) composite[j] = true;
  }
  return primes;
}

function Person(name, age) { this.name = name; this.age = age; }
Person.prototype.toString = function () { return this.name + "(" + this.age + ")"; };

// Constructors made from source text at run time.
var shapes = ["Square:s*s", "Circle:Math.round(3.14159*s*s)", "Triangle:s*s/2"];
var made = {};
for (var k = 0; k < shapes.length; k++) {
  var parts = shapes[k].split(":");
  eval("made." + parts[0] + " = function (s) { this.s = s; };" +
       "made." + parts[0] + ".prototype.area = function () { var s = this.s; return " + parts[1] + "; };");
}

var ops = {
  "+": new Function("a", "b", "return a + b;"),
  "-": new Function("a", "b", "return a - b;"),
  "*": new Function("a", "b", "return a * b;")
};
function evaluate(tokens) {
  var stack = [];
  for (var i = 0; i < tokens.length; i++) {
    var t = tokens[i];
    if (ops[t]) { var b = stack.pop(); var a = stack.pop(); stack.push(ops[t](a, b)); }
    else if (t === "!") throw new Error("bad token at " + i);
    else stack.push(parseInt(t, 10));
  }
  return stack.pop();
}

var primes = sieve(300000);
print("primes: " + primes.length + " last " + primes[primes.length - 1]);

var rng = new Rng(7);
var people = [];
for (var i = 0; i < 20000; i++) people.push(new Person("p" + (rng.next() % 1000), rng.next() % 90));
people.sort(function (a, b) { return a.age - b.age || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0); });
print("youngest " + people[0] + " oldest " + people[people.length - 1]);

var counts = {};
for (var i = 0; i < 100000; i++) {
  var word = "w" + (rng.next() % 211);
  counts[word] = (counts[word] || 0) + 1;
}
var words = Object.keys(counts).sort();
print("words: " + words.length + " first " + words[0] + "=" + counts[words[0]]);

var total = 0;
for (var name in made) for (var s = 1; s <= 1000; s++) total += new made[name](s).area();
print("areas: " + total);

var results = 0, errors = 0;
for (var i = 0; i < 20000; i++) {
  var expr = [String(i % 50), String(i % 7), i % 3 ? "+" : "*", String(i % 11), "-"];
  if (i % 100 === 0) expr.push("!");
  try { results += evaluate(expr); } catch (e) { errors++; }
}
print("expressions: " + results + " errors " + errors);
