;; What bench/startup.sh runs under Clojure: forms evaluated at run time, each compiled to classes of its
;; own (the form and the function it makes), as a REPL or a program that evaluates user code does.
(println "clojure sum"
         (reduce + (for [i (range 300)]
                     (eval (read-string (str "(let [f (fn [x] (* x " i "))] (reduce + (map f [1 2 3])))"))))))
