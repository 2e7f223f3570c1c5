/*
 * List.h - doubly linked lists of pool items with a walking cursor.
 *
 * A List record is all zeros when empty; it can be made with ListCreate or
 * embedded in another record.  Nodes and items are pool memory owned by the
 * list.  Items are identified by their address.
 *
 * Typical walk:
 *     int n = 0;
 *     for (Item *p; (p = (Item *)ListWalk(&list, n)) != NULL; n++) ...
 */
/* Globals declared here: none; the module keeps its state to itself. */
#ifndef KAVEL_LIST_H
#define KAVEL_LIST_H

#include <stdint.h>
#include "kavel_api_begin.h"

typedef struct ListNode ListNode;
struct ListNode {
    ListNode *pPrev;        /* previous node, NULL at the head */
    ListNode *pNext;        /* next node, NULL at the tail */
    void     *pItem;        /* the item (pool allocation owned by the list) */
    int32_t   ItemSize;     /* size the item was created with */
};

typedef struct List List;
struct List {
    ListNode *pHead;        /* first node, NULL when empty */
    ListNode *pTail;        /* last node, NULL when empty */
    ListNode *pWalk;        /* node ListWalk / ListWalkBackward returns next */
    int32_t   ItemCount;    /* number of nodes */
    int32_t   TotalSize;    /* sum of ItemSize of all nodes */
    unsigned char flAddFirst; /* 0: append at the tail; else insert at the head */
};

List *ListCreate(void);
void *ListPushItem(List *list, const void *source, int size);
void  ListPushLink(List *list, ListNode *node);
void  ListPopLink(List *list, ListNode *node);
void *ListPopItem(List *list, void *item, int freeItem);
void *ListPopFirstItem(List *list, int freeItem);
void *ListPopLastItem(List *list, int freeItem);
void *ListFindItemN(List *list, int n);
int   ListGetItemPos(List *list, const void *item);
void  ListMoveItem(void *item, List *from, List *to);
void  ListCopy(List *from, List *to);
void  ListDelAllItems(List *list);
void  ListDel(List *list);
void *ListWalk(List *list, int more);
void *ListWalkBackward(List *list, int more);
void  ListDump(List *list);

#include "kavel_api_end.h"
#endif /* KAVEL_LIST_H */
