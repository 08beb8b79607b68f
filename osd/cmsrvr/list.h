/*
 * Intrusive doubly linked lists. An empty list's head points to itself.
 */
#ifndef LIST_H
#define LIST_H

#include <stddef.h>

typedef struct _LISTNODE_ {
    struct _LISTNODE_ *next;
    struct _LISTNODE_ *prev;
} LISTNODE, *LPLISTNODE;

static inline void InitializeListHead(LPLISTNODE head)
{
    head->next = head;
    head->prev = head;
}

static inline int IsListEmpty(const LISTNODE *head)
{
    return head->next == head;
}

static inline void InsertHeadList(LPLISTNODE head, LPLISTNODE node)
{
    node->next = head->next;
    node->prev = head;
    head->next->prev = node;
    head->next = node;
}

/* Unlinks the node and leaves both of its links NULL. */
static inline void RemoveEntryList(LPLISTNODE node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = NULL;
    node->prev = NULL;
}

/* The record that embeds `node` as its member `field`. */
#define CONTAINING_RECORD(node, type, field) \
    ((type *)((char *)(node) - offsetof(type, field)))

#endif /* LIST_H */
