/*
 * relation_file.c - the data files of a table, named as the server's storage
 * manager names them (relative to the data directory, one file per segment).
 */
#include "postgres.h"

#include "access/relation.h"
#include "catalog/pg_class.h"
#include "common/relpath.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/rel.h"

#include "orvex_pg.h"

/*
 * Opens a table whose data files the caller names; for_reading when the
 * caller reads their contents, which takes the right to SELECT from it and
 * a table of this session (another session's temporary table lives in that
 * session's memory: its files are not what it holds).
 */
Relation
orvex_pg_open_relation(Oid relid, bool for_reading)
{
	Relation	rel = relation_open(relid, AccessShareLock);

	if (for_reading)
	{
		AclResult	acl = pg_class_aclcheck(relid, GetUserId(), ACL_SELECT);

		if (acl != ACLCHECK_OK)
			aclcheck_error(acl, get_relkind_objtype(rel->rd_rel->relkind),
						   RelationGetRelationName(rel));
		if (RELATION_IS_OTHER_TEMP(rel))
			ereport(ERROR,
					errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					errmsg("cannot read temporary tables of other sessions"));
	}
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
