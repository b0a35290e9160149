-- A fixed workload: tables filled from generated rows, an index, joins, grouping, updates and deletes, and
-- queries whose results are the same on every run.
CREATE TABLE customer(id INT PRIMARY KEY, name VARCHAR(40), region INT);
CREATE TABLE orders(id INT PRIMARY KEY, customer INT, amount DECIMAL(12, 2), dayno INT);
INSERT INTO customer SELECT X, 'customer ' || X, MOD(X, 17) FROM SYSTEM_RANGE(1, 5000);
INSERT INTO orders SELECT X, MOD(X * 7919, 5000) + 1, MOD(X * 104729, 100000) / 100.0, MOD(X, 365)
  FROM SYSTEM_RANGE(1, 60000);
CREATE INDEX orders_customer ON orders(customer);
SELECT COUNT(*), SUM(amount), MIN(dayno), MAX(dayno) FROM orders;
SELECT c.region, COUNT(*) AS orders, SUM(o.amount) AS total FROM customer c JOIN orders o ON o.customer = c.id
  GROUP BY c.region ORDER BY c.region;
SELECT c.name, SUM(o.amount) AS total FROM customer c JOIN orders o ON o.customer = c.id
  GROUP BY c.name ORDER BY total DESC, c.name LIMIT 5;
UPDATE orders SET amount = amount * 2 WHERE MOD(dayno, 10) = 0;
DELETE FROM orders WHERE dayno > 360;
SELECT dayno, COUNT(*), SUM(amount) FROM orders WHERE customer BETWEEN 100 AND 200
  GROUP BY dayno ORDER BY dayno LIMIT 12;
SELECT COUNT(DISTINCT customer), SUM(amount) FROM orders;
