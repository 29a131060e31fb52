// Preloaded into a program under test: every allocation of at least FOCALIS_FAIL_ALLOCATIONS_FROM
// bytes fails as it would on a machine without that memory (malloc gives null, so operator new
// throws std::bad_alloc). Smaller ones go to the C library as usual.
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *memory, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

static size_t threshold(void)
{
    static size_t bytes = 0;
    if (bytes == 0) {
        const char *text = getenv("FOCALIS_FAIL_ALLOCATIONS_FROM");
        bytes = text ? (size_t)strtoull(text, NULL, 10) : (size_t)-1;
        if (bytes == 0)
            bytes = (size_t)-1;
    }
    return bytes;
}

static int refused(size_t size)
{
    if (size < threshold())
        return 0;
    errno = ENOMEM;
    return 1;
}

void *malloc(size_t size)
{
    return refused(size) ? NULL : __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    return count && size > (size_t)-1 / count ? NULL
           : refused(count * size)            ? NULL
                                              : __libc_calloc(count, size);
}

void *realloc(void *memory, size_t size)
{
    return refused(size) ? NULL : __libc_realloc(memory, size);
}

int posix_memalign(void **memory, size_t alignment, size_t size)
{
    if (refused(size))
        return ENOMEM;
    void *block = __libc_memalign(alignment, size);
    if (!block)
        return ENOMEM;
    *memory = block;
    return 0;
}

void *aligned_alloc(size_t alignment, size_t size)
{
    return refused(size) ? NULL : __libc_memalign(alignment, size);
}

void *memalign(size_t alignment, size_t size)
{
    return refused(size) ? NULL : __libc_memalign(alignment, size);
}
