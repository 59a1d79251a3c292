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
#include "common/md5.h"
#include "fmgr.h"
#include "funcapi.h"
#include "storage/bufmgr.h"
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

/* The destination in GPU memory and what the transport holds of it. */
typedef struct ReadTarget
{
	Transport	transport;
	orvex_devptr_t devptr;
	size_t		bytes;
	bool		mapped;
	uint64		iomap_handle;
	struct CUstream_st *stream;
	bool		stream_registered;
	char	   *vfs_buffer;
	size_t		vfs_buffer_size;
} ReadTarget;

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
			errmsg("unknown transport \"%s\"", name),
			errhint("Use \"vfs\", \"cufile\", \"cufile_async\" or \"nvme_vorna\"."));
}

/* Reports of the stream's driver thread must reach the server's log too. */
static void
install_callback_on_stream_thread(void *arg)
{
	orvex_pg_install_report_callback();
}

static void
prepare_target(ReadTarget *t)
{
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
			if (cufile__map_gpu_memory_v2(t->devptr, t->bytes) != 0)
				orvex_pg_raise_library_error("cufile__map_gpu_memory_v2");
			t->mapped = true;
			if (t->transport == TRANSPORT_CUFILE)
				break;
			t->stream = orvex_pg_stream_create();
			orvex_pg_stream_launch(t->stream, install_callback_on_stream_thread, NULL);
			if (cufile__register_stream_v3(t->stream, 0) != 0)
				orvex_pg_raise_library_error("cufile__register_stream_v3");
			t->stream_registered = true;
			break;
		case TRANSPORT_NVME_VORNA:
			orvex_pg_open_nvme_vorna();
			if (nvme_vorna__map_gpu_memory(t->devptr, t->bytes, &t->iomap_handle) != 0)
				orvex_pg_raise_library_error("nvme_vorna__map_gpu_memory");
			t->mapped = true;
			break;
	}
}

/*
 * Gives back what prepare_target took, in reverse.  On the error path
 * (raise false) failures are only logged, so that the first error stands.
 */
static void
release_target(ReadTarget *t, bool raise)
{
	const char *failed = NULL;

	if (t->stream != NULL)
	{
		/* No request may still write into memory that is about to go. */
		orvex_pg_stream_wait_quietly(t->stream);
		if (t->stream_registered && cufile__deregister_stream_v3(t->stream) != 0)
			failed = "cufile__deregister_stream_v3";
		orvex_pg_stream_destroy(t->stream);
	}
	if (t->mapped)
	{
		if (t->transport == TRANSPORT_NVME_VORNA)
		{
			if (nvme_vorna__unmap_gpu_memory(t->iomap_handle) != 0)
				failed = "nvme_vorna__unmap_gpu_memory";
		}
		else if (cufile__unmap_gpu_memory_v2(t->devptr) != 0)
			failed = "cufile__unmap_gpu_memory_v2";
	}
	orvex_pg_gpu_free(t->devptr);
	if (failed != NULL)
	{
		if (raise)
			orvex_pg_raise_library_error(failed);
		/* Already logged by the report callback; the record is not wanted. */
		orvex_extra_get_error(NULL, NULL, NULL, NULL, 0);
	}
}

/* Reads one data file's part of the request; adds to the page counts. */
static void
read_segment(ReadTarget *t, const char *path, const IoVector *iov,
			 uint64 *direct_pages, uint64 *vfs_pages)
{
	uint32		direct = 0;
	uint32		vfs = 0;
	uint32		status = ASYNC_STATUS_UNSET;

	switch (t->transport)
	{
		case TRANSPORT_VFS:
			if (vfs_fallback__read_file_iov(path, t->devptr, 0, t->vfs_buffer,
											t->vfs_buffer_size, 0, iov,
											&direct, &vfs) != 0)
				orvex_pg_raise_library_error("vfs_fallback__read_file_iov");
			break;
		case TRANSPORT_CUFILE:
			if (cufile__read_file_iov_v3(path, t->devptr, 0, iov, &direct, &vfs) != 0)
				orvex_pg_raise_library_error("cufile__read_file_iov_v3");
			break;
		case TRANSPORT_CUFILE_ASYNC:
			if (cufile__read_file_async_iov_v3(path, t->devptr, 0, iov, t->stream,
											   &status, &direct, &vfs) != 0)
				orvex_pg_raise_library_error("cufile__read_file_async_iov_v3");
			orvex_pg_stream_synchronize(t->stream);
			orvex_pg_forward_thread_reports();
			/* A file cuFile refused was read at once and leaves the cell unset. */
			if (status != 0 && status != ASYNC_STATUS_UNSET)
				orvex_pg_raise_thread_error("cufile__read_file_async_iov_v3");
			break;
		case TRANSPORT_NVME_VORNA:
			if (nvme_vorna__read_file_iov(path, t->iomap_handle, 0, iov, &direct, &vfs) != 0)
				orvex_pg_raise_library_error("nvme_vorna__read_file_iov");
			break;
	}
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

Datum
orvex_read_blocks(PG_FUNCTION_ARGS)
{
	Relation	rel = orvex_pg_open_relation(PG_GETARG_OID(0));
	ReadTarget	target = {.transport = parse_transport(text_to_cstring(PG_GETARG_TEXT_PP(1)))};
	long		page_size = sysconf(_SC_PAGESIZE);
	int			nblocks;
	int64	   *blocks;
	uint64		direct_pages = 0;
	uint64		vfs_pages = 0;
	char	   *host;
	char		md5[33];		/* 32 hexadecimal digits */
	const char *errstr = NULL;
	TupleDesc	tupdesc;
	Datum		values[3];
	bool		isnull[3] = {false, false, false};

	if (page_size <= 0 || BLCKSZ % page_size != 0)
		elog(ERROR, "the block size %d is no multiple of the page size %ld",
			 BLCKSZ, page_size);
	blocks = requested_blocks(PG_GETARG_ARRAYTYPE_P(2), RelationGetNumberOfBlocks(rel),
							  RelationGetRelationName(rel), &nblocks);
	target.bytes = (size_t) nblocks * BLCKSZ;
	host = palloc(Max(target.bytes, 1));

	if (nblocks > 0)
	{
		bool	   *taken = palloc0(sizeof(bool) * nblocks);

		target.devptr = orvex_pg_gpu_alloc(target.bytes);
		PG_TRY();
		{
			prepare_target(&target);
			for (int i = 0; i < nblocks; i++)
			{
				IoVector   *iov;

				if (taken[i])
					continue;
				iov = segment_vector(blocks, nblocks, i, taken, BLCKSZ / page_size);
				read_segment(&target,
							 orvex_pg_segment_path(rel, blocks[i] / RELSEG_SIZE),
							 iov, &direct_pages, &vfs_pages);
			}
			orvex_pg_gpu_copy_to_host(host, target.devptr, target.bytes);
		}
		PG_CATCH();
		{
			release_target(&target, false);
			PG_RE_THROW();
		}
		PG_END_TRY();
		release_target(&target, true);
	}
	relation_close(rel, AccessShareLock);

	if (!pg_md5_hash(host, target.bytes, md5, &errstr))
		elog(ERROR, "could not compute the md5 of the blocks read: %s", errstr);
	if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "return type must be a row type");
	values[0] = Int64GetDatum((int64) direct_pages);
	values[1] = Int64GetDatum((int64) vfs_pages);
	values[2] = CStringGetTextDatum(md5);
	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(BlessTupleDesc(tupdesc),
													  values, isnull)));
}
