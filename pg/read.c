/*
 * read.c - reads blocks of a table's data files into GPU memory through one
 * of the library's transports, and answers with the page counts and the md5
 * of what arrived there.
 */
#include "postgres.h"

#include <unistd.h>

#include "access/htup_details.h"
#include "access/relation.h"
#include "catalog/pg_type.h"
#include "common/cryptohash.h"
#include "common/md5.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "storage/bufmgr.h"
#include "storage/ipc.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/rel.h"

#include "orvex_pg.h"

PG_FUNCTION_INFO_V1(orvex_read_blocks);

typedef enum Transport
{
	TRANSPORT_VFS,
	TRANSPORT_CUFILE,
	TRANSPORT_CUFILE_ASYNC,
	TRANSPORT_NVME_VORNA,
} Transport;

static const char *const transport_names[] = {
	[TRANSPORT_VFS] = "vfs",
	[TRANSPORT_CUFILE] = "cufile",
	[TRANSPORT_CUFILE_ASYNC] = "cufile_async",
	[TRANSPORT_NVME_VORNA] = "nvme_vorna",
};

/* The bounce buffer of the plain (VFS) reads. */
#define VFS_BUFFER_SIZE (4 * 1024 * 1024)

/*
 * A request is read piece by piece, each piece into the same device memory
 * and then copied to the host; between pieces (and data files) a cancel is
 * served.  8 MiB takes milliseconds on any transport.
 */
#define PIECE_BLOCKS (8 * 1024 * 1024 / BLCKSZ)

/* The destination in GPU memory and what the transport holds of it. */
typedef struct ReadTarget
{
	Transport	transport;
	orvex_devptr_t devptr;
	size_t		bytes;
	bool		owned;			/* allocated for this read, freed after it */
	bool		mapped;
	uint64		iomap_handle;
	struct CUstream_st *stream;
	bool		stream_registered;
	char	   *vfs_buffer;
	size_t		vfs_buffer_size;
} ReadTarget;

/*
 * The read in progress.  A FATAL error (pg_terminate_backend served between
 * pieces) ends the backend without unwinding to the read's clean-up, so the
 * target is given back on the way out.
 */
static ReadTarget *current_target;
static bool exit_release_registered;

/* A status cell value no asynchronous read writes. */
#define ASYNC_STATUS_UNSET 0xffffffffu

static Transport
parse_transport(const char *name)
{
	for (int i = 0; i < lengthof(transport_names); i++)
		if (strcmp(name, transport_names[i]) == 0)
			return (Transport) i;
	/* orvex-extra's spelling of it */
	if (strcmp(name, "cufile-async") == 0)
		return TRANSPORT_CUFILE_ASYNC;
	ereport(ERROR,
			errcode(ERRCODE_INVALID_PARAMETER_VALUE),
			errmsg("unknown transport \"%s\"", orvex_pg_echo(name)),
			errhint("Use \"vfs\", \"cufile\", \"cufile_async\" or \"nvme_vorna\"."));
}

/* Reports of the stream's driver thread must reach the server's log too. */
static void
install_callback_on_stream_thread(void *arg)
{
	orvex_pg_install_report_callback();
}

/*
 * Takes the device memory and what the transport needs of it.  Everything
 * taken is marked in the target at once, for release_target().
 */
static void
prepare_target(ReadTarget *t)
{
	if (t->transport == TRANSPORT_NVME_VORNA)
	{
		/* The kernel driver keeps a mapping until it is closed: one per backend. */
		orvex_pg_nvme_vorna_buffer((size_t) PIECE_BLOCKS * BLCKSZ, &t->devptr,
								   &t->iomap_handle);
		return;
	}
	t->devptr = orvex_pg_gpu_alloc(t->bytes);
	t->owned = true;
	switch (t->transport)
	{
		case TRANSPORT_VFS:
			{
				/* O_DIRECT descriptors shared with cuFile readers need alignment. */
				size_t		page = (size_t) sysconf(_SC_PAGESIZE);

				t->vfs_buffer_size = Min(t->bytes, VFS_BUFFER_SIZE);
				t->vfs_buffer = (char *) TYPEALIGN(page, palloc(t->vfs_buffer_size + page));
				break;
			}
		case TRANSPORT_CUFILE:
		case TRANSPORT_CUFILE_ASYNC:
			orvex_pg_open_cufile();
			if (LIBRARY_CALL(cufile__map_gpu_memory_v2(t->devptr, t->bytes)) != 0)
				orvex_pg_raise_library_error("cufile__map_gpu_memory_v2");
			t->mapped = true;
			if (t->transport == TRANSPORT_CUFILE)
				break;
			t->stream = orvex_pg_stream_create();
			orvex_pg_stream_launch(t->stream, install_callback_on_stream_thread, NULL);
			if (LIBRARY_CALL(cufile__register_stream_v3(t->stream, 0)) != 0)
				orvex_pg_raise_library_error("cufile__register_stream_v3");
			t->stream_registered = true;
			break;
		case TRANSPORT_NVME_VORNA:
			break;
	}
}

/*
 * Gives back what prepare_target took, in reverse, whatever happened before:
 * it runs on the error path too, so it raises nothing and holds interrupts
 * throughout (a WARNING of the CUDA driver calls must not serve a cancel
 * half-way).  Returns the library call that failed, or NULL; the caller
 * raises that failure once everything is given back.
 */
static const char *
release_target(ReadTarget *t)
{
	const char *failed = NULL;

	HOLD_INTERRUPTS();
	if (t->stream != NULL)
	{
		/* No request may still write into memory that is about to go. */
		orvex_pg_stream_wait_quietly(t->stream);
		if (t->stream_registered &&
			LIBRARY_CALL(cufile__deregister_stream_v3(t->stream)) != 0)
			failed = "cufile__deregister_stream_v3";
		orvex_pg_stream_destroy(t->stream);
		t->stream = NULL;
	}
	if (t->mapped && LIBRARY_CALL(cufile__unmap_gpu_memory_v2(t->devptr)) != 0)
		failed = "cufile__unmap_gpu_memory_v2";
	t->mapped = false;
	if (t->owned)
		orvex_pg_gpu_free(t->devptr);
	t->owned = false;
	RESUME_INTERRUPTS();
	return failed;
}

static void
release_at_exit(int code, Datum arg)
{
	ReadTarget *t = current_target;

	current_target = NULL;
	if (t != NULL)
		release_target(t);
}

/* Reads one data file's part of the request; adds to the page counts. */
static void
read_segment(ReadTarget *t, const char *path, const IoVector *iov,
			 uint64 *direct_pages, uint64 *vfs_pages)
{
	uint32		direct = 0;
	uint32		vfs = 0;
	uint32		status = ASYNC_STATUS_UNSET;
	uint64		asked = 0;

	for (uint32 i = 0; i < iov->chunk_count; i++)
		asked += iov->chunks[i].num_pages;

	switch (t->transport)
	{
		case TRANSPORT_VFS:
			if (LIBRARY_CALL(vfs_fallback__read_file_iov(path, t->devptr, 0, t->vfs_buffer,
														 t->vfs_buffer_size, 0, iov,
														 &direct, &vfs)) != 0)
				orvex_pg_raise_library_error("vfs_fallback__read_file_iov");
			break;
		case TRANSPORT_CUFILE:
			if (LIBRARY_CALL(cufile__read_file_iov_v3(path, t->devptr, 0, iov,
													  &direct, &vfs)) != 0)
				orvex_pg_raise_library_error("cufile__read_file_iov_v3");
			break;
		case TRANSPORT_CUFILE_ASYNC:
			if (LIBRARY_CALL(cufile__read_file_async_iov_v3(path, t->devptr, 0, iov,
															t->stream, &status,
															&direct, &vfs)) != 0)
				orvex_pg_raise_library_error("cufile__read_file_async_iov_v3");
			orvex_pg_stream_synchronize(t->stream);
			/* A file cuFile refused was read at once and leaves the cell unset. */
			if (status != 0 && status != ASYNC_STATUS_UNSET)
				orvex_pg_raise_thread_error("cufile__read_file_async_iov_v3");
			orvex_pg_forward_thread_reports();
			break;
		case TRANSPORT_NVME_VORNA:
			if (LIBRARY_CALL(nvme_vorna__read_file_iov(path, t->iomap_handle, 0, iov,
													   &direct, &vfs)) != 0)
				orvex_pg_raise_library_error("nvme_vorna__read_file_iov");
			break;
	}
	/* Pages not read must not pass for read: the md5 would be of stale memory. */
	if ((uint64) direct + vfs != asked)
		ereport(ERROR,
				errcode(ERRCODE_IO_ERROR),
				errmsg("read %llu of the %llu pages asked from file \"%s\"",
					   (unsigned long long) direct + vfs, (unsigned long long) asked, path),
				errdetail("The file may have been truncated while it was read."));
	*direct_pages += direct;
	*vfs_pages += vfs;
}

/*
 * The request's blocks that lie in segment segno, from position first on,
 * as chunks of the library's pages: runs of consecutive blocks at
 * consecutive positions become one chunk.  Marks the positions taken.
 */
static IoVector *
segment_vector(const int64 *blocks, int nblocks, int first, bool *taken,
			   uint32 pages_per_block)
{
	BlockNumber segno = blocks[first] / RELSEG_SIZE;
	IoVector   *iov = palloc(offsetof(IoVector, chunks) + sizeof(IoChunk) * nblocks);
	IoChunk    *chunk = NULL;
	int			last = -2;

	iov->chunk_count = 0;
	for (int i = first; i < nblocks; i++)
	{
		if (taken[i] || blocks[i] / RELSEG_SIZE != segno)
			continue;
		taken[i] = true;
		if (chunk != NULL && last == i - 1 && blocks[i] == blocks[last] + 1)
			chunk->num_pages += pages_per_block;
		else
		{
			chunk = &iov->chunks[iov->chunk_count++];
			chunk->dest_offset = (uint64) i * BLCKSZ;
			chunk->first_page = (uint32) (blocks[i] % RELSEG_SIZE) * pages_per_block;
			chunk->num_pages = pages_per_block;
		}
		last = i;
	}
	return iov;
}

static int64 *
requested_blocks(ArrayType *array, BlockNumber relblocks, const char *relname,
				 int *nblocks)
{
	Datum	   *elems;
	bool	   *nulls;
	int64	   *blocks;

	/* Arrays of other shapes would be flattened without a word. */
	if (ARR_NDIM(array) > 1)
		ereport(ERROR,
				errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
				errmsg("block numbers must be a one-dimensional array"),
				errdetail("The array has %d dimensions.", ARR_NDIM(array)));
	if (ARR_NDIM(array) == 1 && ARR_LBOUND(array)[0] != 1)
		ereport(ERROR,
				errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
				errmsg("block numbers must be an array whose subscripts start at 1"),
				errdetail("The array's first subscript is %d.", ARR_LBOUND(array)[0]));
	deconstruct_array(array, INT8OID, sizeof(int64), FLOAT8PASSBYVAL, TYPALIGN_DOUBLE,
					  &elems, &nulls, nblocks);
	if ((Size) *nblocks * BLCKSZ > MaxAllocSize)
		ereport(ERROR,
				errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
				errmsg("cannot read more than %zu blocks at once", MaxAllocSize / BLCKSZ));
	blocks = palloc(sizeof(int64) * Max(*nblocks, 1));
	for (int i = 0; i < *nblocks; i++)
	{
		if (nulls[i])
			ereport(ERROR,
					errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
					errmsg("block numbers must not be null"));
		blocks[i] = DatumGetInt64(elems[i]);
		if (blocks[i] < 0 || blocks[i] >= relblocks)
			ereport(ERROR,
					errcode(ERRCODE_INVALID_PARAMETER_VALUE),
					errmsg("block number %lld is out of range for relation \"%s\"",
						   (long long) blocks[i], relname));
	}
	return blocks;
}

static void
check_md5(pg_cryptohash_ctx *md5, int rc)
{
	if (rc < 0)
		elog(ERROR, "could not compute the md5 of the blocks read: %s",
			 pg_cryptohash_error(md5));
}

/*
 * Reads blocks[0..nblocks) piece by piece: each piece goes into the target's
 * device memory, one library call per data file, is then copied out into
 * host (a piece's size) and added to the md5.
 */
static void
read_pieces(ReadTarget *t, Relation rel, const int64 *blocks, int nblocks, char *host,
			pg_cryptohash_ctx *md5, uint64 *direct_pages, uint64 *vfs_pages)
{
	uint32		pages_per_block = BLCKSZ / sysconf(_SC_PAGESIZE);

	for (int first = 0; first < nblocks; first += PIECE_BLOCKS)
	{
		int			count = Min(PIECE_BLOCKS, nblocks - first);
		const int64 *piece = blocks + first;
		bool	   *taken = palloc0(sizeof(bool) * count);

		for (int i = 0; i < count; i++)
		{
			IoVector   *iov;
			char	   *path;

			if (taken[i])
				continue;
			iov = segment_vector(piece, count, i, taken, pages_per_block);
			path = orvex_pg_segment_path(rel, piece[i] / RELSEG_SIZE);
			read_segment(t, path, iov, direct_pages, vfs_pages);
			pfree(iov);
			pfree(path);
			CHECK_FOR_INTERRUPTS();
		}
		pfree(taken);
		orvex_pg_gpu_copy_to_host(host, t->devptr, (size_t) count * BLCKSZ);
		check_md5(md5, pg_cryptohash_update(md5, (uint8 *) host, (size_t) count * BLCKSZ));
		CHECK_FOR_INTERRUPTS();
	}
}

Datum
orvex_read_blocks(PG_FUNCTION_ARGS)
{
	Relation	rel = orvex_pg_open_relation(PG_GETARG_OID(0), true);
	ReadTarget	target = {.transport = parse_transport(text_to_cstring(PG_GETARG_TEXT_PP(1)))};
	long		page_size = sysconf(_SC_PAGESIZE);
	int			nblocks;
	int64	   *blocks;
	uint64		direct_pages = 0;
	uint64		vfs_pages = 0;
	char	   *host;
	pg_cryptohash_ctx *md5;
	uint8		digest[MD5_DIGEST_LENGTH];
	char		md5_hex[2 * MD5_DIGEST_LENGTH + 1];
	TupleDesc	tupdesc;
	Datum		values[3];
	bool		isnull[3] = {false, false, false};

	if (page_size <= 0 || BLCKSZ % page_size != 0)
		elog(ERROR, "the block size %d is no multiple of the page size %ld",
			 BLCKSZ, page_size);
	blocks = requested_blocks(PG_GETARG_ARRAYTYPE_P(2), RelationGetNumberOfBlocks(rel),
							  RelationGetRelationName(rel), &nblocks);
	md5 = pg_cryptohash_create(PG_MD5);
	if (md5 == NULL)
		ereport(ERROR,
				errcode(ERRCODE_OUT_OF_MEMORY),
				errmsg("out of memory"));
	check_md5(md5, pg_cryptohash_init(md5));

	if (nblocks > 0)
	{
		volatile bool completed = false;
		const char *failed = NULL;

		target.bytes = (size_t) Min(nblocks, PIECE_BLOCKS) * BLCKSZ;
		host = palloc(target.bytes);
		if (!exit_release_registered)
		{
			before_shmem_exit(release_at_exit, (Datum) 0);
			exit_release_registered = true;
		}
		current_target = &target;
		PG_TRY();
		{
			prepare_target(&target);
			read_pieces(&target, rel, blocks, nblocks, host, md5,
						&direct_pages, &vfs_pages);
			completed = true;
		}
		PG_FINALLY();
		{
			current_target = NULL;
			failed = release_target(&target);
			/* On the error path the first error stands; this one was logged. */
			if (!completed && failed != NULL)
				orvex_pg_forget_library_error();
		}
		PG_END_TRY();
		if (failed != NULL)
			orvex_pg_raise_library_error(failed);
		/* A cancel that came during the clean-up. */
		CHECK_FOR_INTERRUPTS();
	}
	relation_close(rel, AccessShareLock);

	check_md5(md5, pg_cryptohash_final(md5, digest, sizeof(digest)));
	pg_cryptohash_free(md5);
	for (int i = 0; i < MD5_DIGEST_LENGTH; i++)
		snprintf(md5_hex + 2 * i, 3, "%02x", digest[i]);
	if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "return type must be a row type");
	values[0] = Int64GetDatum((int64) direct_pages);
	values[1] = Int64GetDatum((int64) vfs_pages);
	values[2] = CStringGetTextDatum(md5_hex);
	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(BlessTupleDesc(tupdesc),
													  values, isnull)));
}
