#pragma once
// Ring buffers of fixed-size elements (byte FIFOs have esize 1) and of
// variable-length records with a 1- or 2-byte length header. `in` and `out`
// are free-running 32-bit counters; one producer and one consumer need no
// lock, more of either must share a lock of the caller's.
#include <ovrel/compiler.h>
#include <ovrel/gfp.h>

struct __kfifo {
    unsigned int in;   // elements ever put in
    unsigned int out;  // elements ever taken out
    unsigned int mask; // slots - 1; 0 marks an unusable FIFO
    unsigned int esize;
    void *data;
};
typedef __kfifo kfifo;

struct scatterlist;

[[nodiscard]] int __kfifo_alloc(__kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(__kfifo *fifo);
[[nodiscard]] int __kfifo_init(__kfifo *fifo, void *buffer, unsigned int size, size_t esize);

unsigned int __kfifo_in(__kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(__kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(__kfifo *fifo, void *buf, unsigned int len);
[[nodiscard]] int __kfifo_from_user(__kfifo *fifo, const void __user *from, unsigned long len,
                                    unsigned int *copied);
[[nodiscard]] int __kfifo_to_user(__kfifo *fifo, void __user *to, unsigned long len,
                                  unsigned int *copied);

unsigned int __kfifo_dma_in_prepare(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len);
unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(__kfifo *fifo, size_t recsize);
unsigned int __kfifo_in_r(__kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize);
void __kfifo_skip_r(__kfifo *fifo, size_t recsize);
[[nodiscard]] int __kfifo_from_user_r(__kfifo *fifo, const void __user *from, unsigned long len,
                                      unsigned int *copied, size_t recsize);
[[nodiscard]] int __kfifo_to_user_r(__kfifo *fifo, void __user *to, unsigned long len,
                                    unsigned int *copied, size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len,
                                      size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(__kfifo *fifo, scatterlist *sgl, int nents, unsigned int len,
                                       size_t recsize);
void __kfifo_dma_in_finish_r(__kfifo *fifo, unsigned int len, size_t recsize);
void __kfifo_dma_out_finish_r(__kfifo *fifo, size_t recsize);

// Element counts of a FIFO (valid across counter wrap-around).
static inline unsigned int kfifo_size(const __kfifo *f) { return f->mask + 1; }
static inline unsigned int kfifo_len(const __kfifo *f) { return f->in - f->out; }
static inline unsigned int kfifo_avail(const __kfifo *f) { return kfifo_size(f) - kfifo_len(f); }
static inline bool kfifo_is_empty(const __kfifo *f) { return f->in == f->out; }
static inline bool kfifo_is_full(const __kfifo *f) { return kfifo_len(f) > f->mask; }
static inline void kfifo_reset(__kfifo *f) { f->in = f->out = 0; }
// The element forms of the DMA interface finish by moving the counter.
static inline void kfifo_dma_in_finish(__kfifo *f, unsigned int len) { f->in += len; }
static inline void kfifo_dma_out_finish(__kfifo *f, unsigned int len) { f->out += len; }
