// bbolt-peer: Go's bbolt as the reference implementation of the queue file
// layout, for kvr's tests and benchmarks.
//
//	bbolt-peer check FILE             consistency check, stats and a dump of every bucket
//	bbolt-peer write FILE mixed       a file with branch pages, overflow values,
//	                                  deleted keys, inline and nested buckets
//	bbolt-peer bench-put FILE N       N write transactions of one put each
//	bbolt-peer bench-queue FILE N     queue N users, one open/transaction/close each
//
// check exits 2 when the check finds a fault. The dump prints one line per
// bucket ("b PATH") and per value ("k PATH KEY VALUE"); PATH is the hex of
// the bucket names joined by "/", KEY and VALUE are hex. bench-* print the
// elapsed nanoseconds and the file size.
package main

import (
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"math/rand"
	"os"
	"strconv"
	"strings"
	"time"

	bolt "go.etcd.io/bbolt"
)

func die(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func open(path string) *bolt.DB {
	db, err := bolt.Open(path, 0600, nil)
	if err != nil {
		die("open %s: %v", path, err)
	}
	return db
}

func dumpBucket(b *bolt.Bucket, path []string, out *strings.Builder) {
	p := strings.Join(path, "/")
	fmt.Fprintf(out, "b %s\n", p)
	c := b.Cursor()
	for k, v := c.First(); k != nil; k, v = c.Next() {
		if v == nil {
			dumpBucket(b.Bucket(k), append(append([]string{}, path...), hex.EncodeToString(k)), out)
			continue
		}
		fmt.Fprintf(out, "k %s %s %s\n", p, hex.EncodeToString(k), hex.EncodeToString(v))
	}
}

func check(path string) {
	db := open(path)
	defer db.Close()
	err := db.View(func(tx *bolt.Tx) error {
		failed := false
		for e := range tx.Check() {
			fmt.Fprintf(os.Stderr, "check: %v\n", e)
			failed = true
		}
		if failed {
			os.Exit(2)
		}
		var s bolt.BucketStats
		var out strings.Builder
		err := tx.ForEach(func(name []byte, b *bolt.Bucket) error {
			s.Add(b.Stats())
			dumpBucket(b, []string{hex.EncodeToString(name)}, &out)
			return nil
		})
		fmt.Printf("#stats branch=%d leafoverflow=%d inline=%d buckets=%d depth=%d freepages=%d txid=%d\n",
			s.BranchPageN, s.LeafOverflowN, s.InlineBucketN, s.BucketN, s.Depth,
			db.Stats().FreePageN, tx.ID())
		fmt.Print(out.String())
		return err
	})
	if err != nil {
		die("view: %v", err)
	}
}

func update(db *bolt.DB, fn func(tx *bolt.Tx) error) {
	if err := db.Update(fn); err != nil {
		die("update: %v", err)
	}
}

// writeMixed builds a file in several transactions so that it has branch
// pages, overflow pages, freed pages, deleted keys and inline buckets.
func writeMixed(path string) {
	db := open(path)
	defer db.Close()
	r := rand.New(rand.NewSource(7))
	update(db, func(tx *bolt.Tx) error {
		b, _ := tx.CreateBucketIfNotExists([]byte("big"))
		for i := 0; i < 3000; i++ {
			v := make([]byte, 10+r.Intn(90))
			r.Read(v)
			if err := b.Put([]byte(fmt.Sprintf("key%05d", i)), v); err != nil {
				return err
			}
		}
		return nil
	})
	update(db, func(tx *bolt.Tx) error {
		b := tx.Bucket([]byte("big"))
		for i := 0; i < 3000; i += 3 {
			if err := b.Delete([]byte(fmt.Sprintf("key%05d", i))); err != nil {
				return err
			}
		}
		return nil
	})
	update(db, func(tx *bolt.Tx) error {
		b, _ := tx.CreateBucketIfNotExists([]byte("overflow"))
		for i := 0; i < 3; i++ {
			v := make([]byte, 10000+i*5000)
			r.Read(v)
			b.Put([]byte{'o', byte('0' + i)}, v)
		}
		b.Put([]byte("tiny"), []byte{0, '\r', '\n', 0})
		s, _ := tx.CreateBucketIfNotExists([]byte("small"))
		s.Put([]byte("a"), []byte("1"))
		s.Put([]byte("b"), []byte{})
		o, _ := tx.CreateBucketIfNotExists([]byte("outer"))
		in, _ := o.CreateBucketIfNotExists([]byte("inner"))
		in.Put([]byte("x"), []byte("y"))
		o.Put([]byte("plain"), []byte("value"))
		return nil
	})
}

func benchPut(path string, n int) {
	db := open(path)
	start := time.Now()
	for i := 0; i < n; i++ {
		key := []byte(fmt.Sprintf("key%08d", i))
		update(db, func(tx *bolt.Tx) error {
			b, err := tx.CreateBucketIfNotExists([]byte("bench"))
			if err != nil {
				return err
			}
			return b.Put(key, []byte("value-of-a-single-put"))
		})
	}
	elapsed := time.Since(start)
	db.Close()
	report(path, elapsed)
}

// queueUser records one user the way the queueing command does: three
// buckets, status "new", the password and a 2-byte retry count for a new
// user, then a look for the daemon's "pid".
func queueUser(path, user, pass string) {
	db := open(path)
	update(db, func(tx *bolt.Tx) error {
		q, err := tx.CreateBucketIfNotExists([]byte("kvr_queue"))
		if err != nil {
			return err
		}
		p, err := tx.CreateBucketIfNotExists([]byte("kvr_pass"))
		if err != nil {
			return err
		}
		r, err := tx.CreateBucketIfNotExists([]byte("kvr_retry"))
		if err != nil {
			return err
		}
		if q.Get([]byte(user)) == nil {
			q.Put([]byte(user), []byte("new"))
			p.Put([]byte(user), []byte(pass))
			var zero [2]byte
			binary.BigEndian.PutUint16(zero[:], 0)
			r.Put([]byte(user), zero[:])
		}
		proc, err := tx.CreateBucketIfNotExists([]byte("kvr_proc"))
		if err != nil {
			return err
		}
		_ = proc.Get([]byte("pid"))
		return nil
	})
	db.Close()
}

func benchQueue(path string, n int) {
	start := time.Now()
	for i := 0; i < n; i++ {
		queueUser(path, fmt.Sprintf("user%06d@example.com", i), fmt.Sprintf("secret-%d", i))
	}
	report(path, time.Since(start))
}

func report(path string, elapsed time.Duration) {
	info, err := os.Stat(path)
	if err != nil {
		die("stat: %v", err)
	}
	fmt.Printf("elapsed_ns=%d file_size=%d\n", elapsed.Nanoseconds(), info.Size())
}

func count(s string) int {
	n, err := strconv.Atoi(s)
	if err != nil || n < 0 {
		die("bad count %q", s)
	}
	return n
}

func main() {
	if len(os.Args) < 3 {
		die("usage: bbolt-peer check|write|bench-put|bench-queue FILE [ARG]")
	}
	cmd, path := os.Args[1], os.Args[2]
	switch {
	case cmd == "check":
		check(path)
	case cmd == "write" && len(os.Args) == 4 && os.Args[3] == "mixed":
		writeMixed(path)
	case cmd == "bench-put" && len(os.Args) == 4:
		benchPut(path, count(os.Args[3]))
	case cmd == "bench-queue" && len(os.Args) == 4:
		benchQueue(path, count(os.Args[3]))
	default:
		die("unknown command")
	}
}
