/*
 * List.cpp - doubly linked lists of pool items with a walking cursor.
 */
#include "List.h"
#include "MemMgr.h"

#include <stdio.h>
#include <string.h>

// Keeps ordered collections of pool allocations, where a small node record carries each item and
// its size. ListPushItem allocates both and hands the node to ListPushLink; removals unlink
// through ListPopLink, so these two keep the head, tail, count and byte total in step. Lookups
// compare item addresses, not contents, scanning from the head. A walk keeps its position in the
// list itself, so one list supports one walk at a time, and the first call must pass 0 to set the
// cursor.
List *ListCreate(void)
{
    return (List *)GetMem((int)sizeof(List));
}

void *ListPushItem(List *list, const void *source, int size)
{
    // A size of zero or less is refused before anything is allocated.
    if (!list || size <= 0)
        return NULL;
    ListNode *node = (ListNode *)GetMem((int)sizeof(ListNode));
    if (!node)
        return NULL;
    void *item = GetMem(size);
    if (!item) {
        PutMem(node);
        return NULL;
    }
    // Without a source the item stays all zeros, as GetMem clears what it hands out.
    if (source)
        memcpy(item, source, (size_t)size);
    node->pItem = item;
    node->ItemSize = size;
    ListPushLink(list, node);
    return item;
}

// Both links of the node are overwritten, so it must not be on a list when it comes in.
void ListPushLink(List *list, ListNode *node)
{
    if (!list || !node)
        return;
    if (list->ItemCount == 0 || !list->pHead || !list->pTail) {
        node->pPrev = node->pNext = NULL;
        list->pHead = list->pTail = node;
        list->ItemCount = 1;
    } else if (list->flAddFirst) {
        node->pPrev = NULL;
        node->pNext = list->pHead;
        list->pHead->pPrev = node;
        list->pHead = node;
        list->ItemCount++;
    } else {
        node->pNext = NULL;
        node->pPrev = list->pTail;
        list->pTail->pNext = node;
        list->pTail = node;
        list->ItemCount++;
    }
    list->TotalSize += node->ItemSize;
}

// The caller must pass a node of this very list: membership is not checked, and the count and
// total drop regardless. The node and its item stay allocated.
void ListPopLink(List *list, ListNode *node)
{
    if (!list || !node || list->ItemCount == 0 || !list->pHead)
        return;
    list->ItemCount--;
    list->TotalSize -= node->ItemSize;
    if (list->ItemCount == 0) {
        list->pHead = list->pTail = NULL;
    } else if (node == list->pHead) {
        list->pHead = node->pNext;
        if (list->pHead)
            list->pHead->pPrev = NULL;
    } else if (node == list->pTail) {
        list->pTail = node->pPrev;
        if (list->pTail)
            list->pTail->pNext = NULL;
    } else {
        if (node->pPrev)
            node->pPrev->pNext = node->pNext;
        if (node->pNext)
            node->pNext->pPrev = node->pPrev;
    }
}

/* Unlinks node and gives it back; the item too when freeItem is set. */
static void *PopNode(List *list, ListNode *node, int freeItem)
{
    if (!node)
        return NULL;
    void *item = node->pItem;
    ListPopLink(list, node);
    PutMem(node);
    if (freeItem) {
        PutMem(item);
        return NULL;
    }
    return item;
}

// A NULL item means the first one. With freeItem set the result is NULL even on success, so it
// cannot tell a removal from a miss.
void *ListPopItem(List *list, void *item, int freeItem)
{
    if (!list || !list->pHead)
        return NULL;
    if (!item)
        item = list->pHead->pItem;
    for (ListNode *n = list->pHead; n; n = n->pNext) {
        if (n->pItem == item)
            return PopNode(list, n, freeItem);
    }
    return NULL;
}

void *ListPopFirstItem(List *list, int freeItem)
{
    if (!list)
        return NULL;
    return PopNode(list, list->pHead, freeItem);
}

void *ListPopLastItem(List *list, int freeItem)
{
    if (!list)
        return NULL;
    return PopNode(list, list->pTail, freeItem);
}

// Positions start at 1: for n = 3 the loop steps twice, from the head to the third node, and a
// position past the end gives NULL.
void *ListFindItemN(List *list, int n)
{
    if (!list || n < 1)
        return NULL;
    ListNode *node = list->pHead;
    while (node && --n > 0)
        node = node->pNext;
    return node ? node->pItem : NULL;
}

int ListGetItemPos(List *list, const void *item)
{
    if (!list)
        return 0;
    int pos = 1;
    for (ListNode *n = list->pHead; n; n = n->pNext, pos++) {
        if (n->pItem == item)
            return pos;
    }
    return 0;
}

void ListMoveItem(void *item, List *from, List *to)
{
    if (!from || !to || !from->pHead)
        return;
    for (ListNode *n = from->pHead; n; n = n->pNext) {
        if (n->pItem == item) {
            ListPopLink(from, n);
            ListPushLink(to, n);
            // The search must end here, because n->pNext now belongs to the other list.
            return;
        }
    }
}

// Items are duplicated byte by byte, so pointers inside them end up shared. A target with
// flAddFirst set receives them in reverse order.
void ListCopy(List *from, List *to)
{
    if (!from || !to)
        return;
    /* Copy exactly the nodes present now, so that copying a list onto
       itself ends. */
    int count = from->ItemCount;
    ListNode *n = from->pHead;
    for (int i = 0; i < count && n; i++, n = n->pNext)
        ListPushItem(to, n->pItem, n->ItemSize);
}

void ListDelAllItems(List *list)
{
    if (!list)
        return;
    ListNode *n = list->pHead;
    while (n) {
        // The successor is read first, since the node is given back before the loop advances.
        ListNode *next = n->pNext;
        ListPopLink(list, n);
        if (n->pItem)
            PutMem(n->pItem);
        PutMem(n);
        n = next;
    }
    list->pHead = list->pTail = list->pWalk = NULL;
    list->ItemCount = 0;
    list->TotalSize = 0;
}

// Only for lists from ListCreate; one embedded in another record is emptied with ListDelAllItems,
// as the List itself is given back here.
void ListDel(List *list)
{
    if (!list)
        return;
    ListDelAllItems(list);
    PutMem(list);
}

void *ListWalk(List *list, int more)
{
    if (!list)
        return NULL;
    if (!more)
        list->pWalk = list->pHead;
    if (!list->pWalk)
        return NULL;
    void *item = list->pWalk->pItem;
    // The cursor moves on before the item is returned, so the caller may remove that item and
    // continue walking.
    list->pWalk = list->pWalk->pNext;
    return item;
}

void *ListWalkBackward(List *list, int more)
{
    if (!list)
        return NULL;
    if (!more)
        list->pWalk = list->pTail;
    if (!list->pWalk)
        return NULL;
    void *item = list->pWalk->pItem;
    list->pWalk = list->pWalk->pPrev;
    return item;
}

void ListDump(List *list)
{
    if (!list)
        return;
    int pos = 1;
    for (ListNode *n = list->pHead; n; n = n->pNext, pos++) {
        int32_t word = 0;
        if (n->pItem) {
            // At most four bytes are read, fewer for a shorter item; the rest of word stays zero.
            size_t len = n->ItemSize < 4 ? (n->ItemSize > 0 ? (size_t)n->ItemSize : 0) : 4;
            memcpy(&word, n->pItem, len);
        }
        printf("%3i) %li\n", pos, (long)word);
    }
}
