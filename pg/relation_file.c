/*
 * relation_file.c - the data files of a table, named as the server's storage
 * manager names them (relative to the data directory, one file per segment).
 */
#include "postgres.h"

#include "access/relation.h"
#include "common/relpath.h"
#include "miscadmin.h"
#include "utils/rel.h"

#include "orvex_pg.h"

Relation
orvex_pg_open_relation(Oid relid)
{
	Relation	rel = relation_open(relid, AccessShareLock);

	if (!RELKIND_HAS_STORAGE(rel->rd_rel->relkind))
		ereport(ERROR,
				errcode(ERRCODE_WRONG_OBJECT_TYPE),
				errmsg("relation \"%s\" has no data files",
					   RelationGetRelationName(rel)));
	return rel;
}

/* The main fork's file holding segment segno. */
char *
orvex_pg_segment_path(Relation rel, BlockNumber segno)
{
	char	   *path = relpathbackend(rel->rd_node, rel->rd_backend, MAIN_FORKNUM);

	if (segno == 0)
		return path;
	return psprintf("%s.%u", path, segno);
}
